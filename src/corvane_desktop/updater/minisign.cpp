/*
 * Reads minisign public keys and signatures, each given as the base64 of a whole text file, and
 * checks a file's content against them. Both parsers undo the outer base64, split the text into
 * lines and decode the inner blob: two bytes of algorithm, eight of key id, then the key or the
 * signature. verify() takes both results and succeeds only if the key ids match, the content
 * signature holds and the global signature covers the trusted comment. The digest and the whole
 * content passed to it must belong to the same file, since the signature decides which is used.
 */
#include "corvane_desktop/updater/minisign.hpp"

#include <algorithm>
#include <vector>

#include "corvane_desktop/updater/texts.hpp"
#include "platform/codec/base64.hpp"

namespace corvane_desktop::updater::minisign {

namespace codec = platform::codec;
namespace crypto = platform::crypto;

using Kind = SignatureError::Kind;

namespace {

std::unexpected<SignatureError> refused(Kind kind) {
  return std::unexpected(SignatureError::make(kind));
}

// The tags differ only in the case of the second letter: "Ed" signs the content itself, "ED" its
// BLAKE2b-512 digest.
constexpr std::array<std::uint8_t, 2> kLegacy = {'E', 'd'};
constexpr std::array<std::uint8_t, 2> kPrehashed = {'E', 'D'};

std::expected<std::vector<std::uint8_t>, SignatureError> unbase64(std::string_view text) {
  auto bytes = codec::base64_decode(text, codec::Base64Form::Standard);
  if (!bytes) return refused(Kind::NotBase64);
  return std::move(*bytes);
}

// The lines of a minisign text file: "\n" ends each line, a final one may lack it, and a "\r"
// before the "\n" (a file saved on another system) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without the npos test, end + 1 would wrap to 0 and a last line with no "\n" would be read
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<PublicKey, SignatureError> parse_public_key(std::string_view base64_file) {
  auto file = unbase64(base64_file);
  if (!file) return std::unexpected(file.error());
  // The lines are views into the decoded bytes, so file must stay alive while they are used.
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 2 || !lines[0].starts_with(texts::kMsUntrustedPrefix)) {
    return refused(Kind::KeyForm);
  }
  auto blob = codec::base64_decode(lines[1], codec::Base64Form::Standard);
  // 2 + 8 + 32 = 42 bytes. The size is checked before the tag is compared and the slices are
  // taken, which would otherwise run past a short blob.
  if (!blob || blob->size() != 42) return refused(Kind::KeyForm);
  // A key carries the "Ed" tag even when the signatures made with it are prehashed, so "ED" is
  // refused here.
  if (!std::equal(kLegacy.begin(), kLegacy.end(), blob->begin())) {
    return refused(Kind::Algorithm);
  }
  auto key = crypto::Ed25519VerifyingKey::from_bytes(std::span(*blob).subspan(10, 32));
  if (!key) return refused(Kind::KeyForm);
  PublicKey out{{}, std::move(*key)};
  std::copy_n(blob->begin() + 2, 8, out.key_id.begin());
  return out;
}

std::expected<Signature, SignatureError> parse_signature(std::string_view base64_file) {
  auto file = unbase64(base64_file);
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 4 || !lines[0].starts_with(texts::kMsUntrustedPrefix) ||
      !lines[2].starts_with(texts::kMsTrustedPrefix)) {
    return refused(Kind::SignatureForm);
  }
  auto blob = codec::base64_decode(lines[1], codec::Base64Form::Standard);
  auto global = codec::base64_decode(lines[3], codec::Base64Form::Standard);
  // 2 + 8 + 64 = 74 bytes for the tagged signature; the global one is a bare 64.
  if (!blob || blob->size() != 74 || !global || global->size() != 64) {
    return refused(Kind::SignatureForm);
  }
  Signature out;
  if (std::equal(kPrehashed.begin(), kPrehashed.end(), blob->begin())) {
    out.prehashed = true;
  } else if (std::equal(kLegacy.begin(), kLegacy.end(), blob->begin())) {
    out.prehashed = false;
  } else {
    return refused(Kind::Algorithm);
  }
  std::copy_n(blob->begin() + 2, 8, out.key_id.begin());
  std::copy_n(blob->begin() + 10, 64, out.signature.begin());
  // Copied, as the view ends with file; the prefix is cut off because the global signature does
  // not cover it.
  out.trusted_comment = std::string(lines[2].substr(texts::kMsTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<void, SignatureError> verify(const PublicKey& key, const Signature& signature,
                                           const crypto::Blake2b512Hash& digest,
                                           std::span<const std::uint8_t> whole) {
  if (signature.key_id != key.key_id) return refused(Kind::OtherKey);
  const bool ok = signature.prehashed ? key.key.verify(digest, signature.signature)
                                      : key.key.verify(whole, signature.signature);
  if (!ok) return refused(Kind::Invalid);
  // The trusted comment is covered only by the global signature, over signature || comment.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!key.key.verify(global, signature.global_signature)) {
    return refused(Kind::GlobalInvalid);
  }
  return {};
}

}  // namespace corvane_desktop::updater::minisign
