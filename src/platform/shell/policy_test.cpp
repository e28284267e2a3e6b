/*
 * Checks the policy functions on literal strings, with no window or display. Script extraction and
 * hashing are tested alone, while policy merging and URL scope run through tables of cases. The
 * expected policies are compared as whole strings, so a change in directive order or spacing also
 * fails.
 */
#include "platform/shell/policy.hpp"

#include <gtest/gtest.h>

#include "platform/codec/base64.hpp"
#include "platform/crypto/digest.hpp"

namespace platform::shell {
namespace {

// The input mixes an upper-case tag, a line break before '>', a space inside the closing tag and
// the look-alike <scripts>, which must not count.
TEST(ShellPolicy, InlineScriptsAreTheElementsWithoutSource) {
  const std::string html =
      "<html><SCRIPT>one()</SCRIPT><script src=\"x.js\"></script>"
      "<script type=\"module\">two()</script><scripts>no</scripts><script\n>three</script >";
  const auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "one()");
  EXPECT_EQ(scripts[1], "two()");
  EXPECT_EQ(scripts[2], "three");
  // A script without a closing tag gives no entry, not one that runs to the end of the page.
  EXPECT_TRUE(inline_scripts("<script>never closed").empty());
}

TEST(ShellPolicy, HashSourceIsBase64OfTheScriptsSha256) {
  const auto digest = platform::crypto::sha256(std::string_view("alert(1)"));
  EXPECT_EQ(script_hash_source("alert(1)"),
            "'sha256-" + platform::codec::base64_encode(digest, platform::codec::Base64Form::Standard) +
                "'");
  // The one known value keeps the form honest: the digest of the empty script.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(ShellPolicy, PagePolicyAddsHashesAndNonceToTheirDirectives) {
  const std::string base = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  // The first case lacks script-src, so it is appended last and starts from the 'self' of
  // default-src. The second adds nothing and must return the base unchanged. The third has stray
  // semicolons and no default-src, so style-src holds the nonce alone.
  struct Case {
    std::string_view base;
    std::span<const std::string_view> hashes;
    std::optional<std::string_view> nonce;
    std::string_view want;
  } cases[] = {
      {base, hashes, "N",
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N'; img-src 'self' data:; "
       "script-src 'self' 'sha256-A' 'sha256-B'"},
      {base, {}, std::nullopt, base},
      {"script-src 'none' ;;", std::span(hashes, 1), "N",
       "script-src 'none' 'sha256-A'; style-src 'nonce-N'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_policy(c.base, c.hashes, c.nonce), c.want) << c.base;
  }
}

// The '/' after the host in the pattern is literal. This is why the bare host fails, and why a
// longer host or a host placed before '@' fails as well.
TEST(ShellPolicy, OpenerScopeIsAGlobOverTheWholeUrl) {
  const std::vector<std::string> scope = {"https://hub.example/*"};
  struct Case {
    std::string_view url;
    bool in;
  } cases[] = {
      {"https://hub.example/verify?code=1", true},
      {"https://hub.example/", true},
      {"https://hub.example", false},
      {"http://hub.example/verify", false},
      {"https://hub.example.evil.test/verify", false},
      {"https://hub.example@evil.test/", false},
      {"https://other.example/hub.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.url, scope), c.in) << c.url;
  // A star in the middle must stretch over "-b-" and still leave the final 'c' to match.
  EXPECT_TRUE(url_in_scope("a-b-c", std::vector<std::string>{"a*c"}));
  EXPECT_FALSE(url_in_scope("anything", std::vector<std::string>{}));
}

TEST(ShellPolicy, LinkSchemesAndNonces) {
  EXPECT_TRUE(is_link_scheme("mailto:a@b"));
  EXPECT_TRUE(is_link_scheme("tel:123"));
  EXPECT_FALSE(is_link_scheme("file:///etc/passwd"));
  EXPECT_FALSE(is_link_scheme("javascript:alert(1)"));

  const auto a = fresh_nonce(), b = fresh_nonce();
  // Base64 turns 16 bytes into 24 characters, padding included.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_EQ(fill_nonce("<style nonce=\"@N@\"></style><i>@N@</i>", "@N@", "xyz"),
            "<style nonce=\"xyz\"></style><i>xyz</i>");
  // No placeholder gives nullopt, which differs from a copy of the unchanged page.
  EXPECT_EQ(fill_nonce("<style></style>", "@N@", "xyz"), std::nullopt);
}

}  // namespace
}  // namespace platform::shell
