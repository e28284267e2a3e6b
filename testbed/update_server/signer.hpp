#pragma once
// A minisign key pair made at run time, for signing test packages. Only the public half ever
// leaves the process that made it (as the base64 of its key file, the form the program's build
// setting takes).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/ed25519.hpp"

namespace testbed::update_server {

class Signer {
 public:
  // A fresh random key pair with a random key id.
  static Signer generate();

  // base64 of "untrusted comment: minisign public key: <ID>\n" + base64(alg, id, key) + "\n".
  std::string public_key_base64() const;
  // base64 of the four-line signature file over `file`: prehashed (BLAKE2b-512, "ED") or the
  // legacy form over the bytes themselves ("Ed"), with its trusted comment and global signature.
  std::string sign(std::span<const std::uint8_t> file, std::string_view trusted_comment,
                   bool prehashed = true) const;

 private:
  Signer(platform::crypto::Ed25519SigningKey key, std::array<std::uint8_t, 8> id)
      : key_(std::move(key)), id_(id) {}
  platform::crypto::Ed25519SigningKey key_;
  std::array<std::uint8_t, 8> id_;
};

}  // namespace testbed::update_server
