// The shell on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on the main thread;
// other threads hand work to it through one first-in, first-out queue, so an event a command sends
// reaches the page before that command's reply.
#include <fmt/core.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/json/write.hpp"
#include "platform/shell/policy.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/texts.hpp"

namespace platform::shell {

namespace json = boost::json;

namespace {

// Used for the registered handler, the signal detail and the injected script; all three must agree
// or page calls never arrive.
constexpr std::string_view kHandlerName = "shell";
constexpr std::string_view kAutomationFlag = "--automation";

std::string json_text(std::string_view s) {
  std::string out;
  platform::json::append_string(out, s);
  return out;
}

// Paths are compared exactly, leading slash included. The result points into the asset table and
// is null when no path matches.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace

struct GtkShell;

// One record per window. Its address is the user data of the script-message and destroy signals,
// so it must never move; that is why views holds it by unique_ptr. Both widget pointers become
// null when the window is destroyed.
struct ViewState {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The side of the shell that App talks to. has_window answers at once from the locked label set,
// while the other calls post jobs, because only the main thread may touch views and widgets.
class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkShell* shell) : shell_(shell) {}
  void emit(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) override;
  void focus(std::string_view label) override;
  void close(std::string_view label) override;

 private:
  GtkShell* shell_;
};

// Joins the GTK callbacks, the job queue and the window records. Callbacks and queued jobs keep
// raw pointers to it, so it must stay at one address for the life of the process.
struct GtkShell {
  Builder builder;
  // Refers into builder, which must therefore be declared, and so constructed, before it.
  Config& config;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* context = nullptr;
  std::shared_ptr<App> app;
  std::string key;  // per-launch invocation key, known only to the injected script
  // Tells the first command line, which opens the windows, from later ones, which go to the
  // second-instance hook.
  bool started = false;
  bool automation = false;
  bool automation_view_given = false;

  std::map<std::string, std::unique_ptr<ViewState>, std::less<>> views;  // main thread only
  std::mutex labels_mutex;
  // A label leaves this set when its window is destroyed, while the entry in views remains with
  // null pointers.
  std::set<std::string, std::less<>> labels;  // copy of the keys of `views` for other threads

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  // True from the first post until drain finds the queue empty, so at most one drain is scheduled
  // at a time.
  bool drain_scheduled = false;

  explicit GtkShell(Builder b) : builder(std::move(b)), config(builder.config_) {}

  // ---- main-thread queue
  void post(std::function<void()> job) {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(job));
      // exchange returns the old flag. Of three quick posts the first sees false and schedules;
      // the other two see true and only queue their jobs.
      schedule = !std::exchange(drain_scheduled, true);
    }
    // Called after the lock is released, because on the main thread GLib may run drain right here,
    // and drain takes the same mutex. A job posted from the main thread can therefore finish
    // before post returns.
    if (schedule) g_main_context_invoke(nullptr, &GtkShell::drain_cb, this);
  }
  static gboolean drain_cb(gpointer self) {
    static_cast<GtkShell*>(self)->drain();
    return G_SOURCE_REMOVE;
  }
  // Takes the whole queue as one batch and repeats until nothing is left, so jobs posted by
  // running jobs are picked up in the next round.
  void drain() {
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) {
          // Cleared under the same lock as the empty check. A post therefore comes either before
          // it, and is seen here, or after it, and schedules a new drain.
          drain_scheduled = false;
          return;
        }
        jobs.swap(queue);
      }
      // Run without the lock, so a job may itself call post.
      for (auto& job : jobs) job();
    }
  }

  std::string origin() const { return config.scheme + "://localhost"; }

  // ---- page serving
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
  }
  void serve(WebKitURISchemeRequest* request) {
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = find_asset(config.assets, path);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (asset == nullptr || !std::string_view(uri).starts_with(origin() + "/")) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::optional<std::string> filled;
    std::optional<std::string> nonce;
    // Each HTML response gets a new nonce. If fill_nonce returns nothing, the original bytes are
    // served and the nonce is cleared, so the policy names no nonce that the page does not carry.
    if (asset->mime == "text/html") {
      nonce = fresh_nonce();
      filled = fill_nonce(asset->bytes, config.style_nonce_placeholder, *nonce);
      if (!filled) nonce.reset();
    }
    // The filled page is a local string, so g_bytes_new copies it. The static form only borrows
    // the asset's bytes, which must outlive the stream.
    GBytes* bytes = filled ? g_bytes_new(filled->data(), filled->size())
                           : g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, as the response later does to the stream.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // An empty policy setting means that no policy header is sent.
    if (!config.csp.empty()) {
      const auto policy = page_policy(config.csp, asset->script_hashes, nonce);
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Only the shell's own pages are shown; every other navigation is dropped.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
    // TRUE in the other branches says that the decision was made here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!shell->is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  bool is_own_page(std::string_view uri) const {
    const auto prefix = origin();
    if (!uri.starts_with(prefix) || uri.size() == prefix.size() || uri[prefix.size()] != '/') {
      return false;
    }
    auto path = uri.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    return find_asset(config.assets, path) != nullptr;
  }

  // ---- page calls
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer view_state) {
    auto* vs = static_cast<ViewState*>(view_state);
    // TRUE tells WebKit that the call was taken, though its answer may come later.
    return vs->shell->page_call(*vs, value, reply) ? TRUE : FALSE;
  }

  // Handles one page call: parse the text, check the key, build the payload, wrap the WebKit reply
  // in a Reply, then run a shell operation or the dispatcher. Runs on the main thread, so a slow
  // handler holds up all windows.
  bool page_call(const ViewState& vs, JSCValue* value, WebKitScriptMessageReply* wk_reply) {
    std::optional<json::object> message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      boost::system::error_code ec;
      // With an error code, bad JSON is reported rather than thrown. Anything but an object leaves
      // message empty and fails the key check.
      auto parsed = json::parse(text, ec);
      g_free(text);
      if (!ec && parsed.is_object()) message = std::move(parsed.as_object());
    }
    const json::value* k = message ? message->if_contains("k") : nullptr;
    // The key is tested before any other field is read. A call without the right one gets a line
    // on stderr and no Reply.
    if (k == nullptr || !k->is_string() || k->as_string() != key) {
      std::fputs(fmt::format("{}\n", texts::kCallDropped).c_str(), stderr);
      return false;
    }
    const auto* kind = message->if_contains("t");
    const auto* name = message->if_contains("n");
    if (kind == nullptr || name == nullptr || !kind->is_string() || !name->is_string()) {
      std::fputs(fmt::format("{}\n", texts::kCallDropped).c_str(), stderr);
      return false;
    }
    // A call without arguments gets an empty object. A byte array in "b" wins over "a".
    Payload payload = json::value(json::object());
    if (const auto* b = message->if_contains("b"); b != nullptr && b->is_array()) {
      std::vector<std::uint8_t> bytes;
      for (const auto& x : b->as_array()) {
        // Elements that are not integers become 0, and integers outside 0 to 255 keep only their
        // low eight bits, so 300 becomes 44.
        bytes.push_back(x.is_int64() ? static_cast<std::uint8_t>(x.as_int64()) : 0);
      }
      payload = std::move(bytes);
    } else if (const auto* a = message->if_contains("a")) {
      payload = *a;
    }

    // The answer may be sent long after this callback returns, so the reply and its script context
    // are both kept by a reference. The job that delivers the answer releases them.
    webkit_script_message_reply_ref(wk_reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // This sender may run on any thread: it only posts, and the WebKit calls happen in the job.
    // Rejections also travel as an ordinary returned string; the page script tells them apart by
    // "e".
    Reply reply([this, wk_reply, js](std::string reply_json) {
      post([wk_reply, js, text = std::move(reply_json)] {
        JSCValue* answer = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(wk_reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(wk_reply);
        g_object_unref(js);
      });
    });

    const std::string call_name(name->as_string());
    // Shell operations answer before they return, so they only borrow the reply. Every other kind
    // goes to the dispatcher.
    if (kind->as_string() == "op") {
      operation(vs, call_name, payload, reply);
      return true;
    }
    Invocation call{call_name, std::move(payload), Window(vs.label, app), app, std::move(reply)};
    // The dispatcher may move the reply out of call and answer later. When it returns false with
    // the reply still pending, the command counts as unknown. A reply left unanswered in a handled
    // call is rejected by its destructor.
    const bool handled = builder.dispatcher_ && builder.dispatcher_(call);
    if (!handled && call.reply.pending()) {
      call.reply.reject(fmt::format(texts::kCommandNotFound, call_name));
    }
    return true;
  }

  // The shell's own operations, each only when the configuration allows it.
  void operation(const ViewState& vs, const std::string& name, const Payload& payload, Reply& reply) {
    const auto& allowed = config.allowed_operations;
    // The name must match an entry exactly; an empty list allows no operation.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      reply.reject(fmt::format(texts::kOperationNotAllowed, name));
      return;
    }
    if (name == "window.close") {
      // Answered before the close is posted, so the queue delivers the reply while the window
      // still exists.
      reply.resolve(nullptr);
      close(vs.label);
      return;
    }
    if (name == "opener.open_url") {
      // A byte payload holds no JSON value, so it falls through these null checks to the same
      // rejection as a missing or non-string "url".
      const auto* args = std::get_if<json::value>(&payload);
      const auto* obj = args != nullptr ? args->if_object() : nullptr;
      const auto* url = obj != nullptr ? obj->if_contains("url") : nullptr;
      if (url == nullptr || !url->is_string()) {
        reply.reject(fmt::format(texts::kBadOperationArgs, name, texts::kUrlArgs));
        return;
      }
      const std::string_view text = url->as_string();
      // Both tests must pass: the kind of link and the configured scope.
      if (!is_link_scheme(text) || !url_in_scope(text, config.open_url_scope)) {
        reply.reject(fmt::format(texts::kUrlOutOfScope, text));
        return;
      }
      if (auto opened = app->open_url(text); !opened) {
        reply.reject(opened.error().to_string());
      } else {
        reply.resolve(nullptr);
      }
      return;
    }
    // Reached by a name that the configuration allows but that has no branch above.
    reply.reject(fmt::format(texts::kOperationNotAllowed, name));
  }

  // ---- windows
  WebKitWebView* new_view(ViewState& vs) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The key and label are written into the script text, so every window needs its own script and
    // content manager. The script goes into the top frame only, so embedded frames do not receive
    // the key from it.
    const auto script_text = page_interface_script(kHandlerName, key, vs.label);
    WebKitUserScript* script = webkit_user_script_new(
        script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm, std::string(kHandlerName).c_str(), nullptr);
    const auto signal = fmt::format("script-message-with-reply-received::{}", kHandlerName);
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), &vs);

    // These properties can only be set at construction, so the view is made with g_object_new.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", ucm,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
    // The view now holds its own reference to the manager.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    return view;
  }

  void create_window(const WindowConfig& wc) {
    auto vs = std::make_unique<ViewState>();
    vs->shell = this;
    vs->label = wc.label;
    GtkWidget* window = gtk_application_window_new(gapp);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable ? TRUE : FALSE);
    // The icon is used only if the pixel data has exactly the expected size: four bytes per pixel,
    // so a size of 32 needs 4096 bytes.
    if (config.icon_size > 0 &&
        config.icon_rgba.size() == static_cast<std::size_t>(config.icon_size * config.icon_size * 4)) {
      // The pixels are borrowed from config, not copied, so they must stay in place while the icon
      // is in use.
      GBytes* pixels = g_bytes_new_static(config.icon_rgba.data(), config.icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_size,
                                                  config.icon_size, config.icon_size * 4);
      g_bytes_unref(pixels);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    vs->window = window;
    vs->view = new_view(*vs);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(vs->view));
    // The pointer stays valid after vs moves into views below, since only the ownership moves and
    // not the object.
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), vs.get());
    const auto page = origin() + "/" + wc.page;
    webkit_web_view_load_uri(vs->view, page.c_str());
    gtk_widget_show_all(window);
    {
      std::lock_guard lock(labels_mutex);
      labels.insert(wc.label);
    }
    views.emplace(wc.label, std::move(vs));
  }

  static void on_window_destroy(GtkWidget*, gpointer view_state) {
    auto* vs = static_cast<ViewState*>(view_state);
    auto* shell = vs->shell;
    // Removing the label makes has_window false at once for other threads. Clearing the pointers
    // then makes find_view and event delivery pass this window over.
    const std::string label = vs->label;
    {
      std::lock_guard lock(shell->labels_mutex);
      shell->labels.erase(label);
    }
    // The view state stays until the process ends: pending replies may still name it.
    vs->window = nullptr;
    vs->view = nullptr;
  }

  // For the main thread only. Returns null both for an unknown label and for a window already
  // destroyed.
  ViewState* find_view(std::string_view label) {
    auto it = views.find(label);
    return it == views.end() || it->second->window == nullptr ? nullptr : it->second.get();
  }

  void close(const std::string& label) {
    // The job carries the label and looks the window up when it runs, so closing a window twice,
    // or one already gone, does nothing.
    post([this, label] {
      if (auto* vs = find_view(label)) gtk_window_close(GTK_WINDOW(vs->window));
    });
  }

  // ---- automation (WebKitWebDriver)
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->config.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_create_web_view), self);
  }
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The first view the driver asks for is the main window's, already showing its page.
    if (!shell->automation_view_given && !shell->config.windows.empty()) {
      if (auto* vs = shell->find_view(shell->config.windows.front().label)) {
        shell->automation_view_given = true;
        return vs->view;
      }
    }
    return nullptr;
  }

  // ---- start and hand-over
  static int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->started) {
      shell->started = true;
      shell->start();
      return 0;
    }
    std::vector<std::string> args;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    // The arguments are copied before g_strfreev releases the array. They include the program
    // name.
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (shell->builder.second_instance_) {
      shell->builder.second_instance_(shell->app, std::move(args), cwd != nullptr ? cwd : "");
    }
    return 0;
  }

  void start() {
    context = webkit_web_context_new();
    // The scheme must be registered before create_window loads the first page, which uses it.
    webkit_web_context_register_uri_scheme(context, config.scheme.c_str(), &GtkShell::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme.c_str());
    if (automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started),
                       this);
    }
    // Windows first: the web process starts while the set-up routine runs. Page calls wait in
    // the main loop until set-up has returned.
    for (const auto& wc : config.windows) create_window(wc);
    // The windows are already listed here, so the set-up routine can find them through
    // App::window.
    if (builder.setup_) builder.setup_(app);
  }
};

void GtkBackend::emit(std::string_view event, std::string payload_json) {
  // The event name is quoted here, but the payload is inserted as it is and must already be JSON.
  // The event "tick" with {"n":1} ends in __shell_dispatch("tick",{"n":1}). The test in front
  // skips pages without the dispatch function.
  auto script = fmt::format("window.__shell_dispatch&&window.__shell_dispatch({},{});",
                            json_text(event), payload_json);
  auto* shell = shell_;
  shell->post([shell, script = std::move(script)] {
    // Events go to every open window; those already destroyed have a null view.
    for (auto& [label, vs] : shell->views) {
      if (vs->view == nullptr) continue;
      webkit_web_view_evaluate_javascript(vs->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

bool GtkBackend::has_window(std::string_view label) {
  std::lock_guard lock(shell_->labels_mutex);
  return shell_->labels.contains(label);
}

void GtkBackend::focus(std::string_view label) {
  auto* shell = shell_;
  // The label is copied because the caller's text may be gone when the job runs.
  shell->post([shell, l = std::string(label)] {
    if (auto* vs = shell->find_view(l)) gtk_window_present(GTK_WINDOW(vs->window));
  });
}

void GtkBackend::close(std::string_view label) { shell_->close(std::string(label)); }

Builder& Builder::on_second_instance(SecondInstanceHook hook) {
  second_instance_ = std::move(hook);
  return *this;
}
Builder& Builder::on_setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
// The dispatcher is called on the main thread for each accepted page call that is not a shell
// operation.
Builder& Builder::on_invoke(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}
Builder& Builder::automation(bool on) {
  automation_ = on;
  return *this;
}

// Checks the identifier, windows, pages and display before it creates the shell, so these failures
// come back as errors with nothing started.
std::expected<int, ShellError> run(Builder builder, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The flag can only switch automation on; without it the builder's own setting stands.
    if (std::string_view(argv[i]) == kAutomationFlag) builder.automation_ = true;
  }
  const auto& config = builder.config_;
  const bool automated_apart = builder.automation_ && !config.automation_application_id.empty();
  // A copy: the builder, and its configuration, move into the shell below.
  const std::string bus_id =
      automated_apart ? config.automation_application_id : config.application_id;
  if (!g_application_id_is_valid(bus_id.c_str())) {
    return std::unexpected(ShellError::make<ShellError::Kind::BadApplicationId>(bus_id));
  }
  if (config.windows.empty())
    return std::unexpected(ShellError::make<ShellError::Kind::NoWindows>());
  for (const auto& w : config.windows) {
    // Page names are configured without the leading slash: "index.html" is looked up as
    // "/index.html".
    if (find_asset(config.assets, "/" + w.page) == nullptr) {
      return std::unexpected(ShellError::make<ShellError::Kind::NoPage>(w.label, w.page));
    }
  }
  // The checking form returns false where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(
        ShellError::make<ShellError::Kind::NoDisplay>(display != nullptr ? display : ""));
  }

  // The shell lives until the process ends: replies and events may still reach it from other
  // threads while the process exits.
  auto* shell = new GtkShell(std::move(builder));
  shell->automation = shell->builder.automation_;
  // Sixteen random bytes give a key of 32 hex digits.
  shell->key = platform::codec::hex_encode(platform::codec::random_array<16>());
  // App keeps its own copy of the configuration. It must be owned by a shared_ptr, because the
  // windows it hands out hold weak references to it.
  shell->app = std::make_shared<App>(shell->config, std::make_unique<GtkBackend>(shell));
  // An automated run that shares the normal identifier is made non-unique; otherwise its start
  // would be forwarded to an instance already running. With its own identifier it can stay unique.
  const bool unique = !shell->automation || automated_apart;
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  shell->gapp = gtk_application_new(bus_id.c_str(), flags);
  g_signal_connect(shell->gapp, "command-line", G_CALLBACK(&GtkShell::on_command_line), shell);
  return g_application_run(G_APPLICATION(shell->gapp), argc, argv);
}

}  // namespace platform::shell
