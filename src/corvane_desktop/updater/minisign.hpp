#pragma once
// Checking minisign signatures: Ed25519 over the BLAKE2b-512 digest of the file (the prehashed
// form, algorithm "ED") or over the file itself (the legacy form, "Ed"), and the global
// signature that binds the trusted comment to the file signature. Keys and signatures come as
// base64 of their whole text files, as the update manifest and the build setting carry them.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "corvane_desktop/updater/texts.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/error.hpp"

namespace corvane_desktop::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  platform::crypto::Ed25519VerifyingKey key;
};

struct Signature {
  bool prehashed = true;
  KeyId key_id{};
  platform::crypto::Ed25519Signature signature{};
  std::string trusted_comment;
  platform::crypto::Ed25519Signature global_signature{};
};

// Why a key or signature text was refused or a signature did not check out. The display text is
// a short detail the self-update plug-in wraps into its own error.
struct SignatureErrorSpec {
  enum class Kind : std::uint8_t {
    NotBase64,
    KeyForm,
    SignatureForm,
    Algorithm,
    OtherKey,
    Invalid,
    GlobalInvalid,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NotBase64, texts::kMsNotBase64},
      {Kind::KeyForm, texts::kMsKeyForm},
      {Kind::SignatureForm, texts::kMsSignatureForm},
      {Kind::Algorithm, texts::kMsAlgorithm},
      {Kind::OtherKey, texts::kMsKeyId},
      {Kind::Invalid, texts::kMsInvalid},
      {Kind::GlobalInvalid, texts::kMsGlobalInvalid},
  };
};
using SignatureError = platform::error::Error<SignatureErrorSpec>;

std::expected<PublicKey, SignatureError> parse_public_key(std::string_view base64_file);
std::expected<Signature, SignatureError> parse_signature(std::string_view base64_file);

// Checks `signature` against `key`. `digest` is the file's BLAKE2b-512 digest (prehashed form);
// `whole` is the file itself, read only for the legacy form.
std::expected<void, SignatureError> verify(const PublicKey& key, const Signature& signature,
                                           const platform::crypto::Blake2b512Hash& digest,
                                           std::span<const std::uint8_t> whole);

}  // namespace corvane_desktop::updater::minisign
