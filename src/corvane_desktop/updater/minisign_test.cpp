// The minisign checks the updater runs on every package, against packages the testbed's update
// server signs.
#include "corvane_desktop/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/codec/base64.hpp"
#include "platform/crypto/digest.hpp"
#include "testbed/update_server/signer.hpp"

namespace corvane_desktop::updater {
namespace {

namespace codec = platform::codec;
using testbed::update_server::Signer;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A fixed input whose values wrap modulo 256: indexes 0, 1 and 2 give 7, 138 and 13. As 131 is
// odd, the sequence repeats after 256 bytes and no sooner.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

// ---- minisign

std::string verify_text(const Signer& key_owner, const std::string& signature,
                        std::span<const std::uint8_t> file) {
  // The prefix tells which parse step refused its input; a refusal by verify itself comes back
  // without one. The expected texts below rely on that difference.
  auto key = minisign::parse_public_key(key_owner.public_key_base64());
  if (!key) return "key: " + key.error().to_string();
  auto sig = minisign::parse_signature(signature);
  if (!sig) return "signature: " + sig.error().to_string();
  auto ok = minisign::verify(*key, *sig, platform::crypto::blake2b512(file), file);
  return ok ? "ok" : ok.error().to_string();
}

// The signature file with its trusted comment line replaced.
std::string with_comment(const std::string& signature, std::string_view comment) {
  auto file = codec::base64_decode(signature, codec::Base64Form::Standard).value();
  std::string text(file.begin(), file.end());
  // The leading newline keeps the search off the first line, where "untrusted comment: " contains
  // the same words. 18 is that newline plus the 17 characters of the prefix, so `at` is where the
  // comment's own text starts.
  const auto at = text.find("\ntrusted comment: ") + 18;
  text.replace(at, text.find('\n', at) - at, comment);
  return codec::base64_encode(bytes_of(text), codec::Base64Form::Standard);
}

TEST(Minisign, BothFormsVerifyAndEachTamperingIsRefused) {
  const auto signer = Signer::generate();
  const auto other = Signer::generate();
  const auto file = pattern(5000);
  auto changed = file;
  // One flipped bit in the last byte, with the length unchanged, must be enough for a refusal.
  changed[4999] ^= 1;
  for (bool prehashed : {true, false}) {
    const auto sig = signer.sign(file, "timestamp:1", prehashed);
    EXPECT_EQ(verify_text(signer, sig, file), "ok");
    EXPECT_EQ(verify_text(signer, sig, changed), "signature does not match the package");
    EXPECT_EQ(verify_text(other, sig, file), "signed with another key");
    // The file and its signature still match here, so the refusal has to come from the global
    // signature, which covers the comment.
    EXPECT_EQ(verify_text(signer, with_comment(sig, "timestamp:2"), file),
              "the trusted comment's signature does not match");
  }
  EXPECT_EQ(verify_text(signer, "not base64!", file), "signature: not base64");
  // This text decodes as base64 but lacks the trusted comment and global signature lines, so it
  // gets past decoding and fails on its form.
  EXPECT_EQ(verify_text(signer, codec::base64_encode(bytes_of("untrusted comment: x\nAAAA\n"),
                                                     codec::Base64Form::Standard),
                        file),
            "signature: not a minisign signature");
  auto key_text = codec::base64_decode(signer.public_key_base64(), codec::Base64Form::Standard).value();
  EXPECT_EQ(key_text.size(), 114u);  // two lines of 56 characters, each with its newline
  // 114 bytes are 38 groups of three, and 38 times 4 gives 152 characters without padding.
  EXPECT_EQ(signer.public_key_base64().size(), 152u);
}

}  // namespace
}  // namespace corvane_desktop::updater
