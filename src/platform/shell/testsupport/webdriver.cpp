/*
 * Drives a browser automation server over HTTP on the loopback address. A client picks a port,
 * launches the server process there and polls it until it answers; after that a call that reaches
 * the server is one JSON request through request(), which opens a new connection and blocks until
 * the reply or the deadline. A session must be opened before scripts, element calls or
 * screenshots, because its id is part of their paths. Errors travel back as text in std::expected.
 */
#include "platform/shell/testsupport/webdriver.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace platform::shell::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;

namespace {

// The member of a reply object that holds an element's id; find_css reads it, and the id then goes
// into the paths of text, click and send_keys.
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Binding to port 0 makes the system choose an unused port. The acceptor closes on return, which
// leaves the number for the driver process to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Collects six bits per character and emits a byte whenever eight are there. "TWE=" has the values
// 19, 22 and 4: after two characters 12 bits give 77 ('M'), after the third 10 bits give 97 ('a'),
// and the last two bits are dropped.
std::vector<std::uint8_t> base64_decode(std::string_view text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    // Skips padding and line breaks, as well as other characters outside the alphabet.
    if (at == std::string::npos) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bytes already emitted stay in the upper bits of acc until they shift out, so the mask is
      // needed to keep them out of this one.
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<WebDriver> WebDriver::start(const std::map<std::string, std::string>& env) {
  auto d = std::unique_ptr<WebDriver>(new WebDriver());
  d->port_ = free_port();
  d->process_ = Process::start({"WebKitWebDriver", "--port=" + std::to_string(d->port_)}, env);
  if (!d->process_) return nullptr;
  // The process needs time before it listens, so refused connections count as "not yet" for up to
  // 20 seconds. On failure d is destroyed here, which kills the process.
  const bool up = eventually(
      [&] { return d->request("GET", "/status", nullptr, 1s).has_value(); }, 20s);
  return up ? std::move(d) : nullptr;
}

// The session has to go first: its DELETE request needs a driver that still runs. process_ is null
// when the launch itself failed.
WebDriver::~WebDriver() {
  delete_session();
  if (process_) process_->kill();
}

// Connect, write and read are chained handlers on a private io_context, and io.run() returns once
// the chain has ended. The handlers may therefore capture locals by reference. The first error
// stops the chain and ends up in failure.
std::expected<json::value, std::string> WebDriver::request(const std::string& method,
                                                           const std::string& path,
                                                           const json::value& body,
                                                           std::chrono::milliseconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), path, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  // A null body means a request without content; an empty object is still sent as "{}".
  if (!body.is_null()) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = json::serialize(body);
  }
  req.prepare_payload();
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  boost::system::error_code failure;
  // Set once and not renewed, so the time-out covers connect, write and read together.
  stream.expires_after(timeout);
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                       [&](boost::system::error_code ec) {
                         if (ec) {
                           failure = ec;
                           return;
                         }
                         bhttp::async_write(stream, req, [&](boost::system::error_code wec, std::size_t) {
                           if (wec) {
                             failure = wec;
                             return;
                           }
                           bhttp::async_read(stream, buffer, res,
                                             [&](boost::system::error_code rec, std::size_t) {
                                               failure = rec;
                                             });
                         });
                       });
  io.run();
  if (failure) return std::unexpected(failure.message());
  boost::system::error_code ec;
  auto parsed = json::parse(res.body(), ec);
  if (ec || !parsed.is_object()) return std::unexpected("not JSON: " + res.body());
  const auto* value = parsed.as_object().if_contains("value");
  // This tests for a missing member. A member that is JSON null passes and is a valid result, as
  // for a script that returns nothing.
  if (value == nullptr) return std::unexpected("no value: " + res.body());
  // A failed command carries an object with "error" and "message", joined here as "error:
  // message". If "error" is absent or no string, the word "error" takes its place.
  if (res.result_int() != 200) {
    const auto* obj = value->if_object();
    const auto* message = obj ? obj->if_contains("message") : nullptr;
    const auto* error = obj ? obj->if_contains("error") : nullptr;
    std::string text = error && error->is_string() ? std::string(error->as_string()) : "error";
    if (message && message->is_string()) text += ": " + std::string(message->as_string());
    return std::unexpected(text);
  }
  return *value;
}

std::expected<void, std::string> WebDriver::new_session(const std::filesystem::path& binary,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) {
  json::array a;
  for (const auto& x : args) a.emplace_back(x);
  // Boost.JSON turns a braced list of pairs that start with a string into an object, so the
  // nesting of braces is the nesting of the JSON.
  json::value body = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", std::move(a)}}}}}}}};
  auto r = request("POST", "/session", body, timeout);
  if (!r) return std::unexpected(r.error());
  const auto* id = r->is_object() ? r->as_object().if_contains("sessionId") : nullptr;
  if (id == nullptr || !id->is_string()) return std::unexpected("no session id");
  // Set only on success, so after a failed first attempt delete_session has nothing to send.
  session_ = id->as_string();
  return {};
}

// Does nothing without a session, so a test may call it before the destructor does. The id is
// cleared even if the request fails, and the deletion is not tried again.
void WebDriver::delete_session() {
  if (session_.empty()) return;
  (void)request("DELETE", "/session/" + session_, nullptr, 10s);
  session_.clear();
}

std::expected<json::value, std::string> WebDriver::execute(const std::string& script,
                                                           json::array args) {
  return request("POST", "/session/" + session_ + "/execute/sync",
                 json::value{{"script", script}, {"args", std::move(args)}});
}

// The reply comes when the script has called back, so the default time-out of request() also
// limits that wait.
std::expected<json::value, std::string> WebDriver::execute_async(const std::string& script,
                                                                 json::array args) {
  return request("POST", "/session/" + session_ + "/execute/async",
                 json::value{{"script", script}, {"args", std::move(args)}});
}

namespace {
// Passes an error through and makes a value of another type an error too: a null value becomes
// "not a string: null".
std::expected<std::string, std::string> as_text(std::expected<json::value, std::string> v) {
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected("not a string: " + json::serialize(*v));
  return std::string(v->as_string());
}
}  // namespace

std::expected<std::string, std::string> WebDriver::url() {
  return as_text(request("GET", "/session/" + session_ + "/url", nullptr));
}

std::expected<std::string, std::string> WebDriver::title() {
  return as_text(request("GET", "/session/" + session_ + "/title", nullptr));
}

std::expected<std::string, std::string> WebDriver::find_css(const std::string& selector) {
  auto r = request("POST", "/session/" + session_ + "/element",
                   json::value{{"using", "css selector"}, {"value", selector}});
  if (!r) return std::unexpected(r.error());
  const auto* id = r->is_object() ? r->as_object().if_contains(kElementKey) : nullptr;
  if (id == nullptr || !id->is_string()) return std::unexpected("no element id");
  return std::string(id->as_string());
}

std::expected<std::string, std::string> WebDriver::text(const std::string& element) {
  return as_text(request("GET", "/session/" + session_ + "/element/" + element + "/text", nullptr));
}

std::expected<void, std::string> WebDriver::click(const std::string& element) {
  // The empty object is not null, so request() sends a JSON body with this POST.
  auto r = request("POST", "/session/" + session_ + "/element/" + element + "/click",
                   json::object{});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> WebDriver::send_keys(const std::string& element,
                                                     const std::string& keys) {
  auto r = request("POST", "/session/" + session_ + "/element/" + element + "/value",
                   json::object{{"text", keys}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The first animation callback runs before a frame is painted, the second one frame later, so
// changes made before the call have been drawn. The script's result is ignored: if it fails, the
// picture is still taken.
std::expected<std::vector<std::uint8_t>, std::string> WebDriver::screenshot() {
  (void)execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  auto r = as_text(request("GET", "/session/" + session_ + "/screenshot", nullptr));
  if (!r) return std::unexpected(r.error());
  return base64_decode(*r);
}

}  // namespace platform::shell::testsupport
