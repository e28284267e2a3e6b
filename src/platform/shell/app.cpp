// The parts of the shell that need no window: managed state, replies, the URL opener, restart.
#include <fmt/core.h>
#include <gio/gio.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/json/write.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/texts.hpp"

namespace platform::shell {

// The window holds only a weak reference, so this returns false once the App is gone. True means
// the event was handed over, not that a page has received it.
bool Window::emit(std::string_view event, const boost::json::value& payload) const {
  auto app = app_.lock();
  if (!app) return false;
  app->emit(event, payload);
  return true;
}

App::App(Config config, std::unique_ptr<Backend> backend)
    : config_(std::move(config)), backend_(std::move(backend)) {}

std::optional<std::filesystem::path> App::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

// The label is checked at this moment only; the window may close later. weak_from_this works
// because run creates the App in a shared_ptr.
std::optional<Window> App::window(std::string_view label) {
  if (!backend_->has_window(label)) return std::nullopt;
  return Window(std::string(label), weak_from_this());
}

void App::emit(std::string_view event, const boost::json::value& payload) {
  backend_->emit(event, boost::json::serialize(payload));
}

std::expected<void, ShellError> App::open_url(std::string_view url) const {
  const std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // The message is copied before g_error_free releases it.
    std::string message = error != nullptr ? error->message : std::string();
    if (error != nullptr) g_error_free(error);
    if (message.empty()) message = texts::kOpenFailed;
    return std::unexpected(ShellError::make<ShellError::Kind::OpenFailed>(std::move(message)));
  }
  return {};
}

void App::restart() const { restart_into("/proc/self/exe"); }

void App::restart_into(const std::filesystem::path& program) const {
  // The arguments as this process was started with them; the bus name goes with the old image,
  // so the new start becomes the primary instance again.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a zero byte. "app\0-x\0" gives "app" with end at 3, then "-x" from 4
  // with end at 6, and at becomes 7, the size, so no empty argument is added at the end.
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    args.push_back(raw.substr(at, end - at));
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  // These pointers lead into the strings of args, so args must not change before execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv fails, since on success it does not return.
  std::fputs(fmt::format(texts::kRestartFailed, std::strerror(errno)).c_str(), stderr);
  ::_exit(101);
}

// A reply still pending here is rejected before it is overwritten, so its caller is not left
// waiting. The self check keeps a self-move from rejecting it.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (send_) reject(texts::kReplyDropped);
    send_ = std::move(other.send_);
  }
  return *this;
}

Reply::~Reply() {
  if (send_) reject(texts::kReplyDropped);
}

void Reply::resolve(const boost::json::value& value) {
  std::string out = "{\"v\":";
  // Non-finite numbers have no JSON form; they reach the page as null.
  platform::json::WriteOptions options;
  options.floats = platform::json::FloatPolicy::write_non_finite_as_null;
  // When the value cannot be written, the started text is abandoned and reject builds its own
  // envelope. A null value gives {"v":null}.
  if (!platform::json::write(value, out, options)) {
    reject(texts::kReplyNotJson);
    return;
  }
  out += '}';
  finish(std::move(out));
}

void Reply::reject(std::string_view text) {
  std::string out = "{\"e\":";
  platform::json::append_string(out, text);
  out += '}';
  finish(std::move(out));
}

// With no sender held the text is dropped. Otherwise the sender is moved to a local first and
// called from there.
void Reply::finish(std::string reply_json) {
  if (!send_) return;
  auto send = std::move(send_);
  (*send)(std::move(reply_json));
}

}  // namespace platform::shell
