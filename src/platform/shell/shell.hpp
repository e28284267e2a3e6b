#pragma once
// The desktop window shell: one GtkApplication (single instance over the session bus), windows
// holding a WebKitWebView that shows pages served from memory under a custom scheme with their
// content security policy, a command bridge from the page (name + JSON arguments -> JSON result
// or error text), events to every page, the URL opener and restart. Nothing product-specific.
//
//   platform::shell::Builder b(config);
//   b.on_second_instance([](AppHandle app, auto args, auto cwd) { app->focus("main"); });
//   b.on_setup([](AppHandle app) { app->manage(std::make_shared<State>()); });
//   b.on_invoke([](Invocation& call) { ...; return handled; });
//   return platform::shell::run(std::move(b), argc, argv);  // exit status
//
// The page talks to the shell through `window.__SHELL__` (docs/shell.md): invoke(command, args),
// event.listen(name, handler), window.getCurrent().close(), opener.openUrl(url).

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/shell/assets.hpp"
#include "platform/shell/error.hpp"

namespace platform::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;  // inner size in logical pixels
  int height = 600;
  bool resizable = true;
  std::string page = "index.html";  // an asset path without the leading "/"
};

struct Config {
  std::string application_id;  // reverse-domain; also names the single-instance bus name
  // Under --automation the hand-over is off, unless this names the bus name an automated
  // instance registers under instead (one per data directory, say): a second automated launch
  // with the same name then hands over as any second launch does.
  std::string automation_application_id;
  std::string product_name;
  std::string version;
  std::string scheme = "app";  // pages are served as <scheme>://localhost/<path>
  std::string csp;             // base policy; each served page extends it (policy.hpp)
  std::string style_nonce_placeholder;  // replaced by a fresh nonce on each serving
  std::vector<WindowConfig> windows;    // created at start
  std::span<const Asset> assets;
  // Shell operations the page may call ("window.close", "opener.open_url").
  std::vector<std::string> allowed_operations;
  // URL patterns the page's opener may open ("https://hub.example/*").
  std::vector<std::string> open_url_scope;
  // Default window icon: square RGBA, 8 bits per channel; empty for none.
  std::span<const std::uint8_t> icon_rgba;
  int icon_size = 0;
};

class App;
using AppHandle = std::shared_ptr<App>;

// What a shell does through the window system. The GTK shell is one; headless tests use another.
class Backend {
 public:
  virtual ~Backend() = default;
  // Each may be called from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;
};

// A window of the application, as a command body sees its caller.
class Window {
 public:
  Window(std::string label, std::weak_ptr<App> app) : label_(std::move(label)), app_(std::move(app)) {}
  const std::string& label() const { return label_; }
  // Sends an event to every page listener of the application (there is one page per window).
  // False when the application is gone; the event is then dropped.
  bool emit(std::string_view event, const boost::json::value& payload) const;

 private:
  std::string label_;
  std::weak_ptr<App> app_;
};

// The running application: managed state, windows, events, the URL opener. Thread-safe.
class App : public std::enable_shared_from_this<App> {
 public:
  App(Config config, std::unique_ptr<Backend> backend);

  const Config& config() const { return config_; }
  const std::string& version() const { return config_.version; }
  // The directory of the running executable (where bundled programs sit beside it); none when
  // the program's own path cannot be read.
  std::optional<std::filesystem::path> resource_dir() const;

  // Registers the managed state of type T; false (and `state` dropped) when one is registered.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  std::optional<Window> window(std::string_view label);
  void emit(std::string_view event, const boost::json::value& payload);
  void focus(std::string_view label) { backend_->focus(label); }
  void close(std::string_view label) { backend_->close(label); }
  // Opens `url` with the desktop's default handler for its scheme. No scope check: that is for
  // requests from the page.
  std::expected<void, ShellError> open_url(std::string_view url) const;
  // Replaces the process with a fresh start of the same program and arguments.
  [[noreturn]] void restart() const;
  // The same with `program` in place of this process's image (a program file replaced since
  // the start is run as it now is).
  [[noreturn]] void restart_into(const std::filesystem::path& program) const;

  Backend& backend() { return *backend_; }

 private:
  Config config_;
  std::unique_ptr<Backend> backend_;
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The answer to one page call; exactly one of resolve or reject counts. Movable, usable from any
// thread. Dropped unanswered, it rejects with a fixed text so that no page promise hangs.
class Reply {
 public:
  using Send = std::function<void(std::string reply_json)>;
  Reply() = default;
  explicit Reply(Send send) : send_(std::make_shared<Send>(std::move(send))) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  void resolve(const boost::json::value& value);  // null resolves the promise with null
  void reject(std::string_view text);
  bool pending() const { return send_ != nullptr; }

 private:
  void finish(std::string reply_json);
  std::shared_ptr<Send> send_;
};

// The body of a page call: a JSON argument value, or raw bytes when the page passed a buffer.
using Payload = std::variant<boost::json::value, std::vector<std::uint8_t>>;

struct Invocation {
  std::string command;
  Payload payload;
  Window window;
  AppHandle app;
  Reply reply;
};

// Called on the UI thread for every page command; must not wait. Returns true when it took the
// call (it then owns `reply`), false for a name it does not know.
using Dispatcher = std::function<bool(Invocation&)>;
using SetupHook = std::function<void(AppHandle)>;
using SecondInstanceHook =
    std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)>;

class Builder {
 public:
  explicit Builder(Config config) : config_(std::move(config)) {}
  Builder& on_second_instance(SecondInstanceHook hook);
  Builder& on_setup(SetupHook hook);
  Builder& on_invoke(Dispatcher dispatcher);
  // WebDriver control (WebKitWebDriver): no hand-over, views marked as automated.
  Builder& automation(bool on);

 private:
  friend struct GtkShell;
  friend std::expected<int, ShellError> run(Builder builder, int argc, char** argv);
  Config config_;
  SecondInstanceHook second_instance_;
  SetupHook setup_;
  Dispatcher dispatcher_;
  bool automation_ = false;
};

// Builds the shell and runs its event loop on the calling (main) thread until the last window
// closes. A second launch hands its arguments to the running instance and returns 0. The error
// text when the shell cannot start (no display, no bus for the application id).
std::expected<int, ShellError> run(Builder builder, int argc, char** argv);

// The script injected into every page: the page interface object and the link script.
std::string page_interface_script(std::string_view handler_name, std::string_view invoke_key,
                                  std::string_view window_label);

}  // namespace platform::shell
