// Under one private X display, in alternating rounds:
// - launch to the bench page's load event (reported over the bridge) and one command round trip
//   from it, for the desktop program and for a bare WebKitGTK window loading the same page;
// - launch to the first paint of the program's own page, the program set up as the run script
//   sets it up against the local testbed (corvane-testbed --network-only), against the bare
//   window painting that same page as a static file;
// - hosting on to serving the tiny model (the switch's answer, then the status showing the node
//   running with its engine up), against the engine program alone loading that model file.
// Prints per-round figures, the breakdown and the ranges.
//   bench_desktop [rounds]        (the roles below are the children it starts)
//   bench_desktop --role desktop|bare|program|bare-page
#include <fmt/core.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/common/short_run.hpp"
#include "bench/common/tiny_engine.hpp"
#include "corvane_desktop/app.hpp"
#include "corvane_desktop/commands.hpp"
#include "corvane_node/texts.hpp"
#include "platform/shell/policy.hpp"
#include "platform/shell/testsupport/display.hpp"

namespace bench_desktop_page {
std::span<const platform::shell::Asset> assets();
}
namespace corvane_desktop_page {
std::span<const platform::shell::Asset> assets();
}

namespace {

namespace json = boost::json;
using namespace platform::shell::testsupport;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A moment of a child, on the machine's monotonic clock (the driver reads the same clock).
void mark(std::string_view name) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  say(fmt::format("MARK {} {}", name, ns));
}

// The program's own page with a reporter script after its own: two animation frames after it
// ran, the first frame has been painted. With `profile`, it then accepts the
// privacy terms, picks that model (its download turns hosting on) and times `rounds` hosting
// starts from the switch to the status showing the node running with its engine up.
struct PageCopy {
  std::string html;
  std::vector<std::string> hashes;
  std::vector<std::string_view> hash_views;
  std::vector<platform::shell::Asset> assets;
};

constexpr std::string_view kPaintReporter = R"JS(
;(() => {
  const benchInvoke = (c, a) => window.__SHELL__.invoke(c, a || {});
  requestAnimationFrame(() => requestAnimationFrame(() => {
    benchInvoke('bench_report', { phase: 'painted' }).then(() => {
      if (window.__benchAfterPaint) window.__benchAfterPaint(benchInvoke);
    });
  }));
})();
)JS";

constexpr std::string_view kHostingRounds = R"JS(
;window.__benchAfterPaint = async (invoke) => {
  const serving = async () => {
    for (;;) {
      const s = await invoke('get_status');
      const n = (s && s.node) || {};
      if (n.running === true && Number.isInteger(n.engine_port)) return;
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  try {
    await invoke('accept_privacy');
    await invoke('select_model', { profileId: __PROFILE__ });
    await serving();
    await invoke('bench_report', { phase: 'hosting_ready' });
    for (let i = 0; i < __ROUNDS__; i++) {
      await invoke('set_hosting', { on: false });
      for (;;) {
        const s = await invoke('get_status');
        if (!(s && s.node && s.node.running)) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      const t0 = performance.now();
      await invoke('set_hosting', { on: true });
      const answered = performance.now() - t0;
      await serving();
      await invoke('bench_report',
          { phase: 'hosting', switch_ms: answered, serving_ms: performance.now() - t0 });
    }
  } catch (e) {
    await invoke('bench_report', { phase: 'hosting_failed', error: String((e && e.message) || e) });
  }
};
)JS";

std::unique_ptr<PageCopy> reporting_page(std::span<const platform::shell::Asset> source,
                                         const std::string& profile, int rounds) {
  auto copy = std::make_unique<PageCopy>();
  for (const auto& a : source) {
    if (a.path != "/index.html") continue;
    copy->html = std::string(a.bytes);
  }
  // A script of its own after the page's, so nothing the page's start-up throws can stop it.
  const auto end = copy->html.rfind("</body>");
  if (end == std::string::npos) return nullptr;
  std::string added(kPaintReporter);
  if (!profile.empty()) {
    std::string rounds_js(kHostingRounds);
    const std::string quoted = json::serialize(json::value(profile));
    rounds_js.replace(rounds_js.find("__PROFILE__"), 11, quoted);
    rounds_js.replace(rounds_js.find("__ROUNDS__"), 10, std::to_string(rounds));
    added += rounds_js;
  }
  copy->html.insert(end, "<script>" + added + "</script>\n");
  for (auto script : platform::shell::inline_scripts(copy->html))
    copy->hashes.push_back(platform::shell::script_hash_source(script));
  for (const auto& h : copy->hashes) copy->hash_views.emplace_back(h);
  for (const auto& a : source) {
    if (a.path == "/index.html") {
      copy->assets.push_back(
          platform::shell::Asset{a.path, a.mime, copy->html, std::span(copy->hash_views)});
    } else {
      copy->assets.push_back(a);
    }
  }
  return copy;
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

// ---- the program with its own page and the paint reporter, as the run script starts it (the
// driver writes its settings and environment).
int run_program(char** argv) {
  const char* profile = std::getenv("BENCH_DESKTOP_PROFILE");
  const char* rounds = std::getenv("BENCH_DESKTOP_ROUNDS");
  mark("start");
  auto context = corvane_desktop::app::shell_context();
  if (!context) return 1;
  mark("context");
  auto page = reporting_page(context->assets, profile ? profile : "",
                             rounds ? std::max(1, std::atoi(rounds)) : 1);
  if (!page) return 1;
  context->assets = page->assets;
  auto builder = corvane_desktop::app::builder_for(std::move(*context));
  builder.on_invoke([first = true](platform::shell::Invocation& call) mutable {
    if (first) {
      first = false;
      mark("first_command");
    }
    if (call.command == "bench_report") {
      const auto& report = std::get<json::value>(call.payload);
      if (report.is_object() && report.as_object().if_contains("phase") &&
          report.at("phase") == "painted")
        mark("painted");
      say("REPORT " + json::serialize(report));
      call.reply.resolve(nullptr);
      return true;
    }
    return corvane_desktop::app::dispatch(call);
  });
  auto status = platform::shell::run(std::move(builder), 1, argv);
  std::_Exit(status ? *status : 101);
}

// ---- the bare window: one WebKitWebView, the page from a custom scheme, a reply handler.
constexpr std::string_view kShim = R"JS(
window.__SHELL__ = { invoke: (c, a) => window.webkit.messageHandlers.bare
    .postMessage(JSON.stringify({ c: c, a: a })).then((r) => JSON.parse(r)) };
)JS";

std::string_view g_bare_page;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_bare_page.data(), static_cast<gssize>(g_bare_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bare_page.size()),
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
    if (message.at("a").is_object() && message.at("a").as_object().if_contains("phase") &&
        message.at("a").at("phase") == "painted")
      mark("painted");
    say("REPORT " + json::serialize(message.at("a")));
  } else {
    answer = R"({"version":"0.2.42","node":{"hosting":false,"running":false}})";
  }
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

int run_bare(bool own_page) {
  mark("start");
  std::unique_ptr<PageCopy> page;
  if (own_page) {
    page = reporting_page(corvane_desktop_page::assets(), "", 1);
    if (!page) return 1;
    g_bare_page = page->html;
  } else {
    g_bare_page = bench_desktop_page::assets().front().bytes;
  }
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

// ---- the program against the local testbed
double ms_since(std::chrono::steady_clock::time_point t0, const std::string& mark_line) {
  const auto ns = std::stoll(mark_line.substr(mark_line.rfind(' ') + 1));
  const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
  return std::chrono::duration<double, std::milli>(at - t0).count();
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The local testbed as the run script starts it, and the settings it writes for the program.
struct Testbed {
  std::unique_ptr<Process> process;
  json::object settings;
  std::string setting(std::string_view key) const {
    const auto* v = settings.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  // A home whose data directory holds what the run script writes: config.json (tracker, model
  // hub) and relay.addr; the environment it exports.
  std::map<std::string, std::string> program_env(const Desktop& desktop,
                                                 const std::filesystem::path& home) const {
    const auto data = home / ".corvane";
    std::filesystem::create_directories(data);
    std::ofstream(data / "config.json") << json::serialize(
        json::object{{"tracker", setting("tracker")}, {"model_hub", setting("modelHub")}});
    if (!setting("relayAddr").empty())
      std::ofstream(data / "relay.addr") << setting("relayAddr") << "\n";
    auto env = desktop.env();
    env["HOME"] = home.string();
    env["SSL_CERT_FILE"] = setting("sslCertFile");
    env["CVP_DOH_URL"] = setting("dohUrl");
    env["CVP_MODEL_HUB"] = setting("modelHub");
    env["CVP_NO_AUTOUPDATE"] = "1";
    return env;
  }
};

std::optional<Testbed> start_testbed(const std::filesystem::path& dir) {
  Testbed bed;
  bed.process = Process::start({CORVANE_TESTBED_BINARY, "--network-only", "--dir", dir.string()});
  if (!bed.process) return std::nullopt;
  if (!bed.process->wait_line(
          [](const std::string& l) { return l.find("network up;") != std::string::npos; }, 180s))
    return std::nullopt;
  auto parsed = json::parse(read_all(dir / "testbed.json"));
  if (!parsed.is_object()) return std::nullopt;
  bed.settings = parsed.as_object();
  return bed;
}

// The program beside the engine bundle, as the build lays it out: a copy of this bench (the
// engine lookup reads the program's own path with links followed) next to a link to the bundle.
std::optional<std::string> program_beside_engine(const std::string& self,
                                                 const std::filesystem::path& dir) {
  std::error_code ec;
  const auto copy = dir / "bench_desktop";
  std::filesystem::copy_file(self, copy, ec);
  if (ec) return std::nullopt;
  std::filesystem::create_directory_symlink(CORVANE_ENGINE_DIR, dir / "engine", ec);
  if (ec) return std::nullopt;
  return copy.string();
}

struct PaintSample {
  double painted_ms = 0;
  double context_ms = 0;        // the program's shell configuration built
  double first_command_ms = 0;  // the page's first command reached the program
};

std::optional<PaintSample> measure_paint(const std::string& program, const std::string& role,
                                         const Desktop& desktop, const Testbed& bed) {
  TempDir home("desktop-bench-paint");
  auto env = role == "program" ? bed.program_env(desktop, home.path()) : desktop.env();
  if (role != "program") env["HOME"] = home.path().string();
  const auto t0 = std::chrono::steady_clock::now();
  auto child = Process::start({program, "--role", role}, env);
  if (!child) return std::nullopt;
  auto painted = child->wait_line_starting("MARK painted ", 60s);
  child->kill();
  if (!painted) return std::nullopt;
  PaintSample s;
  s.painted_ms = ms_since(t0, *painted);
  for (const auto& l : child->lines()) {
    if (l.starts_with("MARK context ")) s.context_ms = ms_since(t0, l);
    if (l.starts_with("MARK first_command ")) s.first_command_ms = ms_since(t0, l);
  }
  return s;
}

struct HostingSample {
  double switch_ms = 0;   // the switch's answer
  double serving_ms = 0;  // the status showing the node running, its engine up
};

// One program launch that picks the tiny model and then times `rounds` hosting starts; the
// model file it downloaded is left in `home`.
std::optional<std::vector<HostingSample>> measure_hosting(const std::string& program,
                                                          const Desktop& desktop,
                                                          const Testbed& bed,
                                                          const std::filesystem::path& home,
                                                          int rounds) {
  const auto& models = bed.settings.if_contains("models");
  if (!models || !models->is_array() || models->as_array().empty()) return std::nullopt;
  auto env = bed.program_env(desktop, home);
  env["BENCH_DESKTOP_PROFILE"] = std::string(models->as_array()[0].at("profileId").as_string());
  env["BENCH_DESKTOP_ROUNDS"] = std::to_string(rounds);
  auto child = Process::start({program, "--role", "program"}, env);
  if (!child) return std::nullopt;
  std::vector<HostingSample> out;
  std::size_t seen = 0;
  while (static_cast<int>(out.size()) < rounds) {
    auto line = child->wait_line(
        [&, n = std::size_t{0}](const std::string& l) mutable {
          if (!l.starts_with("REPORT ")) return false;
          if (l.find("\"hosting\"") == std::string::npos &&
              l.find("\"hosting_failed\"") == std::string::npos)
            return false;
          return ++n > seen;
        },
        600s);
    if (!line || line->find("\"hosting_failed\"") != std::string::npos) {
      fmt::print(stderr, "hosting rounds failed: {}\n", line ? *line : std::string("no report"));
      for (const auto& l : child->lines()) fmt::print(stderr, "  {}\n", l);
      child->kill();
      return std::nullopt;
    }
    ++seen;
    const auto report = json::parse(line->substr(7)).as_object();
    out.push_back(
        {report.at("switch_ms").to_number<double>(), report.at("serving_ms").to_number<double>()});
  }
  child->kill();
  (void)child->wait_exit(60s);
  return out;
}

std::optional<std::filesystem::path> model_file(const std::filesystem::path& home) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home / ".corvane", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".gguf") return it->path();
  return std::nullopt;
}

// The range, and when its worst round is over `target`, what the round lines show of its cost.
void print_range(std::string_view what, const std::vector<double>& v, double target,
                 std::string_view breakdown) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  fmt::print("{}: {:.2f}x .. {:.2f}x (target <= {:.1f}x)\n", what, *lo, *hi, target);
  if (*hi > target) fmt::print("  over the target: {}\n", breakdown);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--role") {
    const std::string_view role(argv[2]);
    if (role == "bare") return run_bare(false);
    if (role == "bare-page") return run_bare(true);
    if (role == "program") return run_program(argv);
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

  // The program against the local testbed.
  TempDir work("desktop-bench-testbed");
  auto bed = start_testbed(work.path() / "testbed");
  if (!bed) {
    std::fputs("the local testbed did not come up\n", stderr);
    return 1;
  }
  const auto program = program_beside_engine(self, work.path());
  if (!program) {
    std::fputs("could not lay the program out beside the engine bundle\n", stderr);
    return 1;
  }
  if (!bench::short_run()) {
    (void)measure_paint(*program, "bare-page", *desktop, *bed);
    (void)measure_paint(*program, "program", *desktop, *bed);
  }
  std::vector<double> paint_ratios;
  for (int r = 0; r < rounds; ++r) {
    auto bare = measure_paint(*program, "bare-page", *desktop, *bed);
    auto ours = measure_paint(*program, "program", *desktop, *bed);
    if (!bare || !ours) {
      std::fputs("a launch did not paint\n", stderr);
      return 1;
    }
    paint_ratios.push_back(ours->painted_ms / bare->painted_ms);
    fmt::print(
        "round {}: first paint program {:.0f} ms (configuration built {:.0f}, first command "
        "{:.0f}), bare window {:.0f} ms, ratio {:.2f}x\n",
        r + 1, ours->painted_ms, ours->context_ms, ours->first_command_ms, bare->painted_ms,
        paint_ratios.back());
  }

  TempDir hosting_home("desktop-bench-hosting");
  auto hosting = measure_hosting(*program, *desktop, *bed, hosting_home.path(), rounds);
  if (!hosting) return 1;
  const auto model = model_file(hosting_home.path());
  if (!model) {
    std::fputs("the program left no model file\n", stderr);
    return 1;
  }
  // The engine as the node starts it: the CPU program, the default thread count and context.
  auto spec = corvane_node::engine::EngineSpec::defaults();
  spec.binary = bench::engine_program();
  spec.model = *model;
  spec.ctx_size = corvane_node::texts::kEngineContext;
  std::vector<double> hosting_ratios;
  for (int r = 0; r < rounds; ++r) {
    auto engine = bench::timed_engine_start(spec);
    if (!engine) {
      std::fputs("the engine alone did not start\n", stderr);
      return 1;
    }
    const auto& h = (*hosting)[static_cast<std::size_t>(r)];
    hosting_ratios.push_back(h.serving_ms / engine->ready_ms);
    fmt::print(
        "round {}: hosting on to serving {:.0f} ms (the switch answered at {:.0f}), engine alone "
        "{:.0f} ms, ratio {:.2f}x\n",
        r + 1, h.serving_ms, h.switch_ms, engine->ready_ms, hosting_ratios.back());
  }
  print_range("first paint, program on the testbed / bare window", paint_ratios, 1.2,
              "per round above: the shell configuration, then the window and the set-up until "
              "the page's first command, then the page's own start-up until its first frame");
  print_range("hosting on to serving, program / engine alone", hosting_ratios, 1.5,
              "per round above: the switch's answer is nearly all of it (the start's own steps, "
              "each timed, are in bench/hosting); the status shows the node within a poll");
  return 0;
}
