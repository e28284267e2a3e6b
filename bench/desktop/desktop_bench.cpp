// Launch to the page's load event (reported over the bridge) and one command round trip from the
// page, for the desktop program and for a bare WebKitGTK window that loads the same page, in
// alternating rounds under one private X display. Prints per-round figures and the ranges.
//   bench_desktop [rounds]        (the roles below are the children it starts)
//   bench_desktop --role desktop|bare
#include <fmt/core.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/short_run.hpp"
#include "corvane_desktop/app.hpp"
#include "corvane_desktop/commands.hpp"
#include "platform/shell/testsupport/display.hpp"

namespace bench_desktop_page {
std::span<const platform::shell::Asset> assets();
}

namespace {

namespace json = boost::json;
using namespace platform::shell::testsupport;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// ---- the desktop program: its real configuration, set-up and command table, with this page.
int run_desktop(int argc, char** argv) {
  auto context = corvane_desktop::app::shell_context();
  if (!context) return 1;
  context->assets = bench_desktop_page::assets();
  auto builder = corvane_desktop::app::builder_for(std::move(*context));
  builder.on_invoke([](platform::shell::Invocation& call) {
    if (call.command == "bench_report") {
      say("REPORT " + json::serialize(std::get<json::value>(call.payload)));
      call.reply.resolve(nullptr);
      return true;
    }
    return corvane_desktop::app::dispatch(call);
  });
  auto status = platform::shell::run(std::move(builder), argc, argv);
  std::_Exit(status ? *status : 101);
}

// ---- the bare window: one WebKitWebView, the page from a custom scheme, a reply handler.
constexpr std::string_view kShim = R"JS(
window.__SHELL__ = { invoke: (c, a) => window.webkit.messageHandlers.bare
    .postMessage(JSON.stringify({ c: c, a: a })).then((r) => JSON.parse(r)) };
)JS";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const auto assets = bench_desktop_page::assets();
  const auto& page = assets.front();
  GInputStream* stream = g_memory_input_stream_new_from_data(
      page.bytes.data(), static_cast<gssize>(page.bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.bytes.size()),
                                   "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  char* text = jsc_value_to_string(value);
  auto message = json::parse(text).as_object();
  g_free(text);
  std::string answer = "null";
  if (message.at("c") == "bench_report") {
    say("REPORT " + json::serialize(message.at("a")));
  } else {
    answer = R"({"version":"0.2.42","node":{"hosting":false,"running":false}})";
  }
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

int run_bare() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "app", &serve, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* shim =
      webkit_user_script_new(std::string(kShim).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(&on_message),
                   nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1152, 648);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  std::_Exit(0);
}

// ---- the driver
struct Sample {
  double startup_ms = 0;
  double round_trip_ms = 0;
};

std::optional<Sample> measure(const std::string& self, const std::string& role,
                              const Desktop& desktop) {
  TempDir home("desktop-bench");
  auto env = desktop.env();
  env["HOME"] = home.path().string();
  const auto t0 = std::chrono::steady_clock::now();
  auto child = Process::start({self, "--role", role}, env);
  if (!child) return std::nullopt;
  auto loaded = child->wait_line(
      [](const std::string& l) { return l.find("\"loaded\"") != std::string::npos; }, 60s);
  const auto t1 = std::chrono::steady_clock::now();
  auto rt = child->wait_line(
      [](const std::string& l) { return l.find("\"round_trip\"") != std::string::npos; }, 120s);
  child->kill();
  if (!loaded || !rt) return std::nullopt;
  Sample s;
  s.startup_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  s.round_trip_ms = json::parse(rt->substr(7)).as_object().at("mean_ms").to_number<double>();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--role") {
    if (std::string_view(argv[2]) == "bare") return run_bare();
    return run_desktop(1, argv);
  }
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : bench::full_or_short(5, 1);
  TempDir home("desktop-bench-driver");
  auto desktop = Desktop::start(home.path());
  if (!desktop) {
    std::fputs("no Xvfb or dbus-daemon\n", stderr);
    return 1;
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // One unmeasured launch of each warms the page cache and WebKit's own caches; a short run's
  // figures mean little anyway.
  if (!bench::short_run()) {
    (void)measure(self, "bare", *desktop);
    (void)measure(self, "desktop", *desktop);
  }
  std::vector<double> ratios, extra;
  for (int r = 0; r < rounds; ++r) {
    auto bare = measure(self, "bare", *desktop);
    auto ours = measure(self, "desktop", *desktop);
    if (!bare || !ours) {
      std::fputs("a launch did not report\n", stderr);
      return 1;
    }
    ratios.push_back(ours->startup_ms / bare->startup_ms);
    extra.push_back(ours->round_trip_ms - bare->round_trip_ms);
    fmt::print(
        "round {}: start-up desktop {:.0f} ms, bare {:.0f} ms, ratio {:.2f}x; round trip desktop "
        "{:.3f} ms, bare {:.3f} ms, extra {:+.3f} ms\n",
        r + 1, ours->startup_ms, bare->startup_ms, ratios.back(), ours->round_trip_ms,
        bare->round_trip_ms, extra.back());
  }
  auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  auto [emin, emax] = std::minmax_element(extra.begin(), extra.end());
  fmt::print(
      "start-up to loaded page, desktop / bare window: {:.2f}x .. {:.2f}x (target <= 1.2x)\n",
      *rmin, *rmax);
  fmt::print("command round trip, desktop - bare bridge: {:+.3f} .. {:+.3f} ms (target <= +1 ms)\n",
             *emin, *emax);
  return 0;
}
