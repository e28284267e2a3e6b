/*
 * Pins down which URLs are accepted, how they are split and how redirects are resolved. The
 * accepted and redirect tests run tables through parse_url or resolve_location and compare fields
 * or rebuilt text, while the refusal test also checks the error kind.
 */
#include "platform/http/url.hpp"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(Url, ParsesWhatRequestsNeed) {
  struct Case {
    const char* in;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
  };
  // The rows cover host lower-casing, an empty path becoming "/", bracketed IPv6 with a dropped
  // fragment, an explicit default port left out of the Host header, and escaping that leaves "%41"
  // alone.
  const Case cases[] = {
      {"https://Hub.Example/api/v1/peers?profile=x", true, "hub.example", 443,
       "/api/v1/peers?profile=x", "hub.example"},
      {"http://127.0.0.1:8080", false, "127.0.0.1", 8080, "/", "127.0.0.1:8080"},
      {"http://[::1]:9/x#frag", false, "::1", 9, "/x", "[::1]:9"},
      {"https://h.test:443/a b(1).gguf", true, "h.test", 443, "/a%20b(1).gguf", "h.test"},
      {"https://h.test/caf\xc3\xa9/100%/%41", true, "h.test", 443, "/caf%C3%A9/100%25/%41",
       "h.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().to_string();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->host_header(), c.host_header);
  }
}

TEST(Url, RefusesWhatCannotBeRequested) {
  for (const char* in : {"", "hub.example/path", "ftp://h/", "https://", "http://h:0/",
                         "http://h:65536/", "http://u:p@h/", "https://h%41.test/", "/relative"}) {
    auto u = parse_url(in);
    EXPECT_FALSE(u.has_value()) << in;
    // Calling error() on a result that holds a value is undefined, hence the guard after a
    // non-fatal check.
    if (!u) {
      EXPECT_EQ(u.error().kind(), ErrorKind::InvalidUrl);
    }
  }
}

TEST(Url, LocationsResolveAgainstTheCurrentUrl) {
  auto base = parse_url("https://hub.test/models/a/resolve/main/x.gguf?download=1");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* location;
    const char* expect;
  };
  // In order: another absolute URL, a path on the same host, a name replacing the last path
  // segment, and a new host that inherits https. The base's query isn't carried over.
  const Case cases[] = {
      {"https://cdn.test/blob/1?sig=abc", "https://cdn.test/blob/1?sig=abc"},
      {"/other", "https://hub.test/other"},
      {"y.gguf", "https://hub.test/models/a/resolve/main/y.gguf"},
      {"//mirror.test:8443/z", "https://mirror.test:8443/z"},
  };
  for (const auto& c : cases) {
    auto next = resolve_location(*base, c.location);
    ASSERT_TRUE(next.has_value()) << c.location;
    EXPECT_EQ(next->text(), c.expect);
  }
  // A reference with its own scheme replaces the base entirely, so this one reaches from_view and
  // fails its scheme check.
  EXPECT_FALSE(resolve_location(*base, "mailto:someone@x").has_value());
}

}  // namespace
}  // namespace platform::http
