/*
 * Makes minisign-style keys and signatures in memory. generate draws the key and its id;
 * public_key_base64 and sign both put that id after a two-letter algorithm mark, which lets a
 * verifier match a signature to its key. Both build the text of a minisign file and then base64
 * the whole text, so the inner blob is encoded twice.
 */
#include "testbed/update_server/signer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "platform/codec/base64.hpp"
#include "platform/codec/random.hpp"
#include "platform/crypto/digest.hpp"

namespace testbed::update_server {

namespace codec = platform::codec;

namespace {
std::string b64(std::span<const std::uint8_t> bytes) {
  return codec::base64_encode(bytes, codec::Base64Form::Standard);
}
std::string b64(std::string_view text) {
  return b64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hex.
  std::string out;
  // Reversed, so id bytes 01 through 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}
}  // namespace

Signer Signer::generate() {
  const auto seed = codec::random_array<32>();
  return Signer(platform::crypto::Ed25519SigningKey::from_seed(seed), codec::random_array<8>());
}

std::string Signer::public_key_base64() const {
  // The blob is 2 + 8 + 32 = 42 bytes; the mark is "Ed" even when signatures are prehashed.
  std::vector<std::uint8_t> blob = {'E', 'd'};
  blob.insert(blob.end(), id_.begin(), id_.end());
  blob.insert(blob.end(), key_.public_key().begin(), key_.public_key().end());
  const auto file =
      fmt::format("untrusted comment: minisign public key: {}\n{}\n", key_id_hex(id_), b64(blob));
  return b64(file);
}

std::string Signer::sign(std::span<const std::uint8_t> file, std::string_view trusted_comment,
                         bool prehashed) const {
  const auto digest = platform::crypto::blake2b512(file);
  const auto signature = prehashed ? key_.sign(digest) : key_.sign(file);
  std::vector<std::uint8_t> blob = {'E', prehashed ? std::uint8_t('D') : std::uint8_t('d')};
  blob.insert(blob.end(), id_.begin(), id_.end());
  blob.insert(blob.end(), signature.begin(), signature.end());
  // The second signature covers the first one followed by the trusted comment, so changing either
  // makes it fail to verify.
  std::vector<std::uint8_t> global(signature.begin(), signature.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  const auto global_signature = key_.sign(global);
  const auto text = fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      b64(blob), trusted_comment, b64(global_signature));
  return b64(text);
}

}  // namespace testbed::update_server
