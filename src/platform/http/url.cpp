/*
 * Turns URL text into a checked Url and rebuilds text from one. Both parse_url and
 * resolve_location escape the input, cut the fragment, let Boost.URL parse the rest and finish in
 * from_view, so a redirect target has to meet the same rules as a first URL. The first rule that
 * fails ends the work with an InvalidUrl error. The Url members work from the stored fields alone,
 * and resolve_location relies on that text being parsable again.
 */
#include "platform/http/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "platform/http/texts.hpp"

namespace platform::http {

namespace {

HttpError invalid(std::string_view why) {
  return HttpError::make<ErrorKind::InvalidUrl>(fmt::format(texts::kInvalidUrl, why));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes what a strict RFC 3986 parser refuses but common clients send encoded.
std::string encode_lenient(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A percent sign is kept when two hex digits follow, so "%41" isn't encoded twice. In "100%/"
    // it stands alone and becomes "%25".
    const bool lone_percent =
        b == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    // The range tests cover controls, space, DEL and all non-ASCII bytes. '#', '[' and ']' stay as
    // they are, because the fragment cut and IPv6 hosts need them.
    const bool escape = b <= 0x20 || b >= 0x7f || b == '"' || b == '<' || b == '>' || b == '\\' ||
                        b == '^' || b == '`' || b == '{' || b == '|' || b == '}' || lone_percent;
    if (escape) {
      // One byte becomes three characters: 0xC3 has the halves 12 and 3, which gives "%C3".
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::expected<Url, HttpError> from_view(const boost::urls::url_view& u) {
  Url url;
  if (u.scheme_id() == boost::urls::scheme::https) {
    url.tls = true;
  } else if (u.scheme_id() == boost::urls::scheme::http) {
    url.tls = false;
  } else {
    return std::unexpected(invalid(texts::kUrlScheme));
  }
  if (!u.has_authority()) return std::unexpected(invalid(texts::kUrlNoHost));
  if (u.has_userinfo()) return std::unexpected(invalid(texts::kUrlCredentials));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      url.host = u.host_ipv4_address().to_string();
      url.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      url.host = u.host_ipv6_address().to_string();
      url.host_is_ip = true;
      break;
    case boost::urls::host_type::name: {
      const auto enc = u.encoded_host();
      if (enc.empty()) return std::unexpected(invalid(texts::kUrlNoHost));
      for (char c : enc) {
        // A non-ASCII host name is refused here too, since encode_lenient has already turned its
        // bytes into percent escapes.
        if (c == '%') return std::unexpected(invalid(texts::kUrlEncodedHost));
        // Lower-casing here lets later comparisons, such as the one with "localhost", be exact.
        url.host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      }
      break;
    }
    default:
      return std::unexpected(invalid(texts::kUrlUnsupportedHost));
  }
  if (url.host.empty()) return std::unexpected(invalid(texts::kUrlNoHost));
  const std::uint16_t default_port = url.tls ? 443 : 80;
  url.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    unsigned long value = 0;
    for (char c : u.port()) {
      if (c < '0' || c > '9') return std::unexpected(invalid(texts::kUrlBadPort));
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Testing after every digit keeps the value small, so a very long run of digits can't
      // overflow it.
      if (value > 65535) return std::unexpected(invalid(texts::kUrlBadPort));
    }
    if (value == 0) return std::unexpected(invalid(texts::kUrlBadPort));
    url.port = static_cast<std::uint16_t>(value);
  }
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return std::unexpected(invalid(texts::kUrlBadPath));
  url.target = path.empty() ? std::string(1, '/') : std::string(path);
  // A bare "?" with an empty query is kept in the target.
  if (u.has_query()) {
    url.target.push_back('?');
    url.target.append(u.encoded_query());
  }
  return url;
}

}  // namespace

std::string Url::origin_prefix() const {
  std::string out = scheme();
  out += "://";
  out += host_header();
  return out;
}

std::string Url::host_header() const {
  // A colon in an address literal marks IPv6, whose brackets were left out of the stored host.
  const bool v6 = host_is_ip && host.find(':') != std::string::npos;
  std::string out;
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  if (port != (tls ? 443 : 80)) out += fmt::format(":{}", port);
  return out;
}

std::string Url::origin() const {
  return fmt::format("{}://{}:{}", scheme(), host, port);
}

std::expected<Url, HttpError> parse_url(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid(texts::kUrlEmpty));
  const std::string encoded = encode_lenient(text);
  // The absolute-URI grammar has no fragment, so it has to go before parsing. Without a '#', find
  // returns npos and substr keeps the whole text.
  auto parsed = boost::urls::parse_absolute_uri(
      std::string_view(encoded).substr(0, std::string_view(encoded).find('#')));
  if (!parsed) return std::unexpected(invalid(texts::kUrlUnparsable));
  return from_view(*parsed);
}

std::expected<Url, HttpError> resolve_location(const Url& base, std::string_view location) {
  const std::string encoded = encode_lenient(location);
  const std::string_view without_fragment =
      std::string_view(encoded).substr(0, std::string_view(encoded).find('#'));
  auto ref = boost::urls::parse_uri_reference(without_fragment);
  if (!ref) return std::unexpected(invalid(texts::kRedirectUnparsable));
  // The parsed view points into this string, which therefore has to outlive the resolve call.
  const std::string base_text = base.text();
  auto base_view = boost::urls::parse_absolute_uri(base_text);
  if (!base_view) return std::unexpected(invalid(texts::kUrlUnparsable));
  boost::urls::url dest;
  if (auto r = boost::urls::resolve(*base_view, *ref, dest); !r) {
    return std::unexpected(invalid(texts::kRedirectUnresolvable));
  }
  return from_view(dest);
}

bool is_loopback_host(const Url& url) {
  if (url.host == "localhost") return true;
  boost::system::error_code ec;
  // The error_code overload reports a host name as a failure instead of throwing, so names other
  // than "localhost" count as not loopback. No name is looked up.
  const auto address = boost::asio::ip::make_address(url.host, ec);
  return !ec && address.is_loopback();
}

}  // namespace platform::http
