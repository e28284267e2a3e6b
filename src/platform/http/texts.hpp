/*
 * Holds the wording of HTTP failures as compile-time string views, so that the code which finds a
 * fault supplies just the changing parts. Texts with {} are fmt templates, filled by position: the
 * count and order of the placeholders are a contract with the call that formats them, and a change
 * on one side needs the same change on the other. Texts without {} are either whole messages or
 * short pieces that go into a template, as the URL reasons do.
 */
#pragma once
// The HTTP client's and server's display texts.

#include <string_view>

namespace platform::http::texts {

// An error's display: the message, which names the failed step itself.
inline constexpr std::string_view kMessage = "{}";
// The unit is part of the text, so the second argument has to be a count of milliseconds.
inline constexpr std::string_view kTimedOutAfter = "request to {} timed out after {} ms";
inline constexpr std::string_view kTimedOut = "request to {} timed out";
inline constexpr std::string_view kBodyTooLarge = "response body from {} is larger than {} bytes";
inline constexpr std::string_view kResolveFailed = "resolve {}: {}";
inline constexpr std::string_view kResolveEmpty = "resolve {}: no addresses";
inline constexpr std::string_view kExchangeFailed = "{} {}: {}";
inline constexpr std::string_view kStepConnect = "connect to";
inline constexpr std::string_view kTlsBadAddress = "tls set-up: bad address";
inline constexpr std::string_view kTlsBadHost = "tls set-up: bad host name";
// The last two placeholders touch, so the final argument has to bring its own separator when it
// isn't empty.
inline constexpr std::string_view kTlsHandshake = "tls handshake with {}: {}{}";
inline constexpr std::string_view kStepSend = "send request to";
inline constexpr std::string_view kStepReadResponse = "read response from";
inline constexpr std::string_view kBodyAbandoned = "response body was abandoned";
inline constexpr std::string_view kStepReadBody = "read response body from";
inline constexpr std::string_view kTlsSetUp = "tls set-up: {}";
inline constexpr std::string_view kTlsNoMinimum = "tls set-up: cannot require TLS 1.2";
inline constexpr std::string_view kInvalidMethod = "invalid request method";
inline constexpr std::string_view kInvalidHeaderName = "invalid header name";
inline constexpr std::string_view kInvalidHeaderValue = "invalid value for header {}";
inline constexpr std::string_view kTooManyRedirects = "too many redirects (more than {})";
inline constexpr std::string_view kRequestFailed = "request failed: {}";
// Wraps a reason from the kUrl texts: invalid() in url.cpp combines this with kUrlBadPort to give
// "invalid url: bad port". The reasons therefore carry no prefix of their own.
inline constexpr std::string_view kInvalidUrl = "invalid url: {}";
inline constexpr std::string_view kUrlScheme = "scheme is not http or https";
inline constexpr std::string_view kUrlNoHost = "no host";
inline constexpr std::string_view kUrlCredentials = "credentials in the url are not accepted";
inline constexpr std::string_view kUrlEncodedHost = "encoded host names are not accepted";
inline constexpr std::string_view kUrlUnsupportedHost = "unsupported host";
inline constexpr std::string_view kUrlBadPort = "bad port";
inline constexpr std::string_view kUrlBadPath = "bad path";
inline constexpr std::string_view kBadListenAddress = "bad listen address";
inline constexpr std::string_view kListenFailed = "{} {}:{}: {}";
inline constexpr std::string_view kStepOpen = "open";
inline constexpr std::string_view kStepBind = "bind";
inline constexpr std::string_view kStepListen = "listen";
inline constexpr std::string_view kNoAddresses = "no addresses";
inline constexpr std::string_view kNoResolver = "no resolver";
inline constexpr std::string_view kTooManyBuffers = "too many buffers for one write";

inline constexpr std::string_view kUrlEmpty = "empty";
inline constexpr std::string_view kUrlUnparsable = "does not parse";
// The redirect reasons pass through the same wrapper, which gives "invalid url: redirect location
// does not parse".
inline constexpr std::string_view kRedirectUnparsable = "redirect location does not parse";
inline constexpr std::string_view kRedirectUnresolvable = "redirect location does not resolve";

// A request described for logs and test failures.
inline constexpr std::string_view kDescribeInvalidUrl = "<invalid url>";
inline constexpr std::string_view kDescribeRedacted = "<redacted>";
// The leading newline puts a header on its own line after whatever comes before it, with no
// newline left at the end.
inline constexpr std::string_view kDescribeHeader = "\n{}: {}";

}  // namespace platform::http::texts
