// The page in the real program's window, driven through WebKitGTK's WebDriver the way a user
// drives it: menus, the panel sheet, the settings and consent controls against the real commands
// and files, a chat turn that the program refuses, and a first run on the local testbed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <csignal>
#include <fstream>

#include "corvane_desktop/app.hpp"
#include "corvane_desktop/common/build_settings.hpp"
#include "platform/http/client.hpp"
#include "platform/shell/testsupport/webdriver.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"
#include "testsupport/corvane_desktop/hosting_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

using namespace platform::shell::testsupport;

const std::filesystem::path kProgram = CORVANE_DESKTOP_PROGRAM;
const std::filesystem::path kArtifacts = CORVANE_BINARY_DIR "/test-artifacts";

// The program in a window on its own display, with a WebDriver session on it.
class PageWindow : public ::testing::Test {
 protected:
  TempDir home{"page-window"};
  std::filesystem::path data = home.path() / ".corvane";
  std::optional<Desktop> desktop;
  std::unique_ptr<WebDriver> driver;

  // What must be in place before the program starts, and what its environment adds.
  virtual void before_launch() {}
  virtual std::map<std::string, std::string> launch_env() { return desktop->env(); }

  void SetUp() override {
    before_launch();
    if (HasFatalFailure()) return;
    desktop = Desktop::start(home.path());
    ASSERT_TRUE(desktop);
    driver = WebDriver::start(launch_env());
    ASSERT_TRUE(driver);
    launch();
  }
  // The program in a new session, its page live.
  void launch() {
    auto session = driver->new_session(kProgram, {"--automation"});
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(eventually([&] { return text("conn-note") == "live"; }, 120s)) << text("conn-note");
  }

  // A script's value; the error text of the driver in a string otherwise.
  json::value js(const std::string& script) {
    auto v = driver->execute(script);
    return v ? *v : json::value("<" + v.error() + ">");
  }
  // An asynchronous script whose body calls `done` with its value.
  json::value js_async(const std::string& body) {
    auto v = driver->execute_async("const done = arguments[arguments.length - 1];" + body + ";");
    return v ? *v : json::value("<" + v.error() + ">");
  }
  // A command through the page's bridge, from a script outside the page's own handlers: the
  // result as JSON text, or "error: " and the command's error text.
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    auto v = driver->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__SHELL__.invoke('" +
        command + "', " + args +
        ")"
        "  .then((r) => done(JSON.stringify(r)), (e) => done('error: ' + e));");
    return v && v->is_string() ? std::string(v->as_string())
                               : "<" + (v ? json::serialize(*v) : v.error()) + ">";
  }
  std::string text(const std::string& id) {
    auto v = js("const e = document.getElementById('" + id +
                "'); return e ? e.textContent : '<no " + id + ">';");
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  }
  std::string value(const std::string& id) {
    auto v = js("return document.getElementById('" + id + "').value;");
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  }
  std::string attr(const std::string& selector, const std::string& name) {
    auto v = js("const e = document.querySelector('" + selector +
                "'); return e ? e.getAttribute('" + name + "') : null;");
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  }
  // Whether the element takes up room on the screen.
  bool shown(const std::string& id) {
    return js("const e = document.getElementById('" + id +
              "'); return !!e && e.getClientRects().length > 0;") == json::value(true);
  }
  // A real pointer click on the element, looked up afresh (the page re-renders its lists).
  // A refresh that replaced the element between the lookup and the click leaves a stale
  // reference: the element is looked up again.
  void click(const std::string& selector) {
    for (int attempt = 1;; ++attempt) {
      auto el = driver->find_css(selector);
      ASSERT_TRUE(el.has_value()) << selector << ": " << el.error();
      auto clicked = driver->click(*el);
      if (clicked.has_value()) return;
      const bool stale = clicked.error().find("stale element") != std::string::npos;
      ASSERT_TRUE(stale && attempt < 10) << selector << ": " << clicked.error();
    }
  }
  void type(const std::string& selector, const std::string& keys) {
    auto el = driver->find_css(selector);
    ASSERT_TRUE(el.has_value()) << selector << ": " << el.error();
    auto typed = driver->send_keys(*el, keys);
    ASSERT_TRUE(typed.has_value()) << selector << ": " << typed.error();
  }
  // Empties a text field the way deleting its text would (the page sees the edit).
  void empty_field(const std::string& id) {
    (void)js("const f = document.getElementById('" + id +
             "'); f.value = '';"
             "f.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  }
  void open_from_menu(const std::string& menu_button, const std::string& panel) {
    click("#" + menu_button);
    click("[data-panel=\"" + panel + "\"]");
  }
  std::string config() { return read_text(data / "config.json"); }
  std::int64_t count(const std::string& selector) {
    auto v = js("return document.querySelectorAll('" + selector + "').length;");
    return v.is_int64() ? v.as_int64() : -1;
  }
  void screenshot(const std::string& name) {
    auto png = driver->screenshot();
    ASSERT_TRUE(png.has_value()) << png.error();
    std::filesystem::create_directories(kArtifacts);
    std::ofstream(kArtifacts / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
  }
};

TEST_F(PageWindow, MenusOpenOnePanelAtATimeInTheSheetAndCloseEscapeAndExitWork) {
  // The drop-downs: a second click shuts one, another menu replaces it, a click elsewhere
  // closes it.
  EXPECT_FALSE(shown("settings-menu-panel"));
  // The driver's click returns once the pointer events are sent; the page handles them after.
  const auto soon = [&](auto check) { return eventually(check, 10s); };
  click("#settings-menu-btn");
  EXPECT_TRUE(soon([&] { return shown("settings-menu-panel"); }));
  EXPECT_EQ(attr("#settings-menu-btn", "aria-expanded"), "true");
  click("#settings-menu-btn");
  EXPECT_TRUE(soon([&] { return !shown("settings-menu-panel"); }));
  EXPECT_EQ(attr("#settings-menu-btn", "aria-expanded"), "false");
  click("#help-menu-btn");
  EXPECT_TRUE(soon([&] { return shown("help-menu-panel"); }));
  // The note shows the self-updater's line as the status record carries it.
  EXPECT_TRUE(eventually(
      [&] {
        auto line =
            js_async("window.__SHELL__.invoke('get_status', {}).then((s) => done(s.updater.line))");
        return line.is_string() && !line.as_string().empty() &&
               text("update-note") == line.as_string();
      },
      60s))
      << text("update-note");
  click("#file-menu-btn");
  EXPECT_TRUE(soon([&] { return shown("file-menu-panel"); }));
  EXPECT_FALSE(shown("help-menu-panel"));
  click("#swarm-line");
  EXPECT_TRUE(soon([&] { return !shown("file-menu-panel"); }));

  // At the window's default size the page fits without scrolling.
  EXPECT_EQ(
      js("return [document.documentElement.scrollHeight <= innerHeight, innerWidth, innerHeight];"),
      (json::array{true, 1152, 648}));
  screenshot("page-main.png");

  // A panel opens in the sheet with its title; another replaces it without closing the sheet.
  EXPECT_FALSE(shown("sheet"));
  click("#browse-models");
  EXPECT_TRUE(shown("sheet"));
  EXPECT_EQ(text("sheet-title"), "Models — browse, download & request");
  EXPECT_TRUE(shown("panel-models"));
  EXPECT_TRUE(
      eventually([&] { return text("model-cards").starts_with("catalog unreachable — "); }, 90s))
      << text("model-cards");
  EXPECT_NE(text("model-cards").find("retried once"), std::string::npos) << text("model-cards");
  open_from_menu("help-menu-btn", "panel-about");
  EXPECT_FALSE(shown("help-menu-panel"));
  EXPECT_TRUE(shown("sheet"));
  EXPECT_TRUE(shown("panel-about"));
  EXPECT_EQ(text("sheet-title"), "About");
  EXPECT_EQ(text("about-version"), "v0.2.42 (internal test build)");
  open_from_menu("help-menu-btn", "panel-census");
  EXPECT_EQ(text("sheet-title"), "Census detail");
  EXPECT_TRUE(shown("panel-census"));
  EXPECT_FALSE(shown("panel-about"));
  // The hub of this build answers nothing: the census and the catalogue say so, no stale count.
  EXPECT_TRUE(eventually([&] { return text("census-strip") == "peers online: census n/a"; }, 60s))
      << text("census-strip");
  EXPECT_EQ(text("census-rows"), "census n/a");
  // Exactly one panel of the sheet is visible.
  EXPECT_EQ(js("return Array.from(document.getElementById('sheet-body').children)"
               ".filter((p) => p.getClientRects().length > 0).map((p) => p.id);"),
            json::array{"panel-census"});

  // Escape hides the sheet (and any drop-down); "close" does too.
  open_from_menu("settings-menu-btn", "panel-setup");
  screenshot("page-setup-panel.png");
  click("#settings-menu-btn");
  type("#tracker-url", "\xEE\x80\x8C");  // U+E00C, the Escape key
  EXPECT_FALSE(shown("sheet"));
  EXPECT_FALSE(shown("settings-menu-panel"));
  open_from_menu("help-menu-btn", "panel-diagnostics");
  EXPECT_EQ(text("sheet-title"), "Diagnostics & local API");
  EXPECT_EQ(text("chip-hosting"), "hosting off");
  EXPECT_EQ(text("family-line"), "batch-verify family: off (hosting off)");
  EXPECT_EQ(text("peer-rows"), "pick a model on the main page — the swarm starts on selection");
  // Probing while hosting is off sends nothing.
  click("#family-probe");
  EXPECT_EQ(text("family-probe-line"), "family pairing: hosting is off");
  click("#sheet-close");
  EXPECT_FALSE(shown("sheet"));

  // File → Exit closes the window, which ends the program.
  click("#file-menu-btn");
  auto exit_item = driver->find_css("#menu-exit");
  ASSERT_TRUE(exit_item.has_value()) << exit_item.error();
  (void)driver->click(*exit_item);  // the window may be gone before the click is answered
  EXPECT_TRUE(eventually([&] { return !driver->url().has_value(); }, 30s));
}

TEST_F(PageWindow, SettingsAndConsentRoundTripThroughTheProgramAndRefusalsShowAsReturned) {
  // First run: the gate is shown until the consent is recorded.
  EXPECT_TRUE(eventually([&] { return shown("privacy-gate"); }, 30s));
  click("#accept-btn");
  EXPECT_TRUE(eventually([&] { return !shown("privacy-gate"); }, 30s));
  EXPECT_NE(invoke("get_status").find("\"license_accepted\":true"), std::string::npos);

  // Consent switches: the program stores the change, the refresh redraws the switch from it.
  open_from_menu("settings-menu-btn", "panel-serving");
  EXPECT_EQ(text("pairing-note"),
            "allow — the serving listener + family verify engine start with hosting");
  click("#pairing-switch");
  EXPECT_TRUE(eventually([&] { return attr("#pairing-switch", "aria-checked") == "false"; }, 30s));
  EXPECT_EQ(
      text("pairing-note"),
      "off — this machine only serves locally until re-enabled (applies at next hosting start)");
  click("#carriage-switch");
  EXPECT_TRUE(eventually([&] { return attr("#carriage-switch", "aria-checked") == "false"; }, 30s));
  EXPECT_EQ(text("carriage-note"),
            "off — requesting peers are refused honestly (content_carriage_refused); applies at "
            "the next hosting start.");
  EXPECT_NE(config().find("\"allow_swarm_pairing\": false"), std::string::npos) << config();
  EXPECT_NE(config().find("\"allow_content_carriage\": false"), std::string::npos) << config();
  // The assistant's cloud consent starts off and is kept in the store.
  open_from_menu("settings-menu-btn", "panel-assistant-settings");
  EXPECT_EQ(attr("#assistant-cloud-switch", "aria-checked"), "false");
  click("#assistant-cloud-switch");
  EXPECT_TRUE(
      eventually([&] { return attr("#assistant-cloud-switch", "aria-checked") == "true"; }, 30s));
  EXPECT_NE(invoke("get_status").find("\"cloud_allowed\":true"), std::string::npos);

  // A preset row, then a change made outside the page: the refresh cycle shows the stored one.
  open_from_menu("settings-menu-btn", "panel-preset");
  EXPECT_EQ(attr("[data-preset=\"fast\"]", "aria-checked"), "true");
  click("[data-preset=\"deep\"]");
  EXPECT_TRUE(
      eventually([&] { return attr("[data-preset=\"deep\"]", "aria-checked") == "true"; }, 30s));
  EXPECT_NE(config().find("\"execution_preset\": \"deep\""), std::string::npos) << config();
  EXPECT_EQ(invoke("set_execution_preset", "{preset: 'maximum'}"), "null");
  EXPECT_EQ(invoke("set_pairing_allowed", "{allowed: true}"), "null");
  EXPECT_TRUE(
      eventually([&] { return attr("[data-preset=\"maximum\"]", "aria-checked") == "true"; }, 30s));
  EXPECT_EQ(attr("[data-preset=\"deep\"]", "aria-checked"), "false");
  EXPECT_EQ(js("return document.querySelector('[data-preset=\"maximum\"] .chip').textContent;"),
            json::value("active"));
  EXPECT_TRUE(eventually([&] { return attr("#pairing-switch", "aria-checked") == "true"; }, 30s));

  // The tracker: a refusal is shown as the program words it; the field then follows the stored
  // address again, and an accepted one is shown as stored.
  open_from_menu("settings-menu-btn", "panel-setup");
  EXPECT_EQ(value("tracker-url"), build::default_hub_base());
  empty_field("tracker-url");
  type("#tracker-url", "ftp://nowhere.example");
  click("#save-tracker");
  EXPECT_TRUE(eventually(
      [&] { return text("error-banner") == "tracker URL must start with http:// or https://"; },
      30s))
      << text("error-banner");
  EXPECT_TRUE(shown("error-banner"));
  EXPECT_TRUE(eventually([&] { return value("tracker-url") == build::default_hub_base(); }, 30s))
      << value("tracker-url");
  empty_field("tracker-url");
  type("#tracker-url", "  http://127.0.0.1:9//");
  click("#save-tracker");
  EXPECT_TRUE(eventually([&] { return text("error-banner").empty(); }, 30s))
      << text("error-banner");
  EXPECT_FALSE(shown("error-banner"));
  EXPECT_TRUE(eventually([&] { return value("tracker-url") == "http://127.0.0.1:9"; }, 30s))
      << value("tracker-url");
  EXPECT_NE(config().find("\"tracker\": \"http://127.0.0.1:9\""), std::string::npos) << config();

  // The cloud key: a refused key stays in the field; an accepted one leaves it, lands in a file
  // only the owner can read, and is never shown.
  EXPECT_EQ(text("cloud-key-state"), "no key set");
  type("#cloud-key", "   ");
  click("#save-cloud-key");
  EXPECT_TRUE(
      eventually([&] { return text("error-banner") == "key must be 1..=400 characters"; }, 30s))
      << text("error-banner");
  EXPECT_EQ(value("cloud-key"), "   ");
  empty_field("cloud-key");
  (void)js(
      "const p = document.getElementById('cloud-provider'); p.value = 'openrouter';"
      "p.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
  type("#cloud-key", "sk-or-secret-4711");
  click("#save-cloud-key");
  EXPECT_TRUE(eventually([&] { return text("cloud-key-state") == "openrouter key set ✓"; }, 30s))
      << text("cloud-key-state");
  EXPECT_EQ(value("cloud-key"), "");
  EXPECT_EQ(value("cloud-provider"), "openrouter");
  EXPECT_EQ(text("error-banner"), "");
  struct stat st {};
  ASSERT_EQ(::stat((data / "cloud_key.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(js("return document.documentElement.outerHTML.includes('4711');"), json::value(false));
  click("#clear-cloud-key");
  EXPECT_TRUE(eventually([&] { return text("cloud-key-state") == "no key set"; }, 30s));
  EXPECT_FALSE(std::filesystem::exists(data / "cloud_key.json"));

  // Temperature: the label follows the slider.
  open_from_menu("settings-menu-btn", "panel-temp");
  (void)js(
      "const t = document.getElementById('chat-temp'); t.value = '0.35';"
      "t.dispatchEvent(new Event('input', {bubbles: true})); return 1;");
  EXPECT_EQ(text("chat-temp-val"), "0.35");
}

TEST_F(PageWindow, AChatTurnWithoutHostingShowsTheProgramsRefusalAndClearingEmptiesTheTranscript) {
  // Hosting is off: the chat box says so and is disabled.
  EXPECT_TRUE(eventually(
      [&] {
        return js("return document.getElementById('chat-input').disabled;") == json::value(true);
      },
      30s));
  EXPECT_EQ(attr("#chat-input", "placeholder"), "start hosting to chat");
  EXPECT_EQ(text("hosting-word"), "OFF");
  EXPECT_EQ(text("swarm-line"),
            "Not in the swarm — pick a model in the picker above, or press “Join the swarm” in "
            "Settings → Models.");
  EXPECT_TRUE(shown("verified-chat-line"));

  // A message that still reaches the program (hosting went off after the box was enabled): the
  // turn ends with the program's own error text, unchanged.
  const auto refusal = invoke("send_chat", "{message: 'hello', temperature: 0}");
  ASSERT_EQ(refusal, "error: hosting is off");
  (void)js(
      "document.getElementById('chat-input').value = '  hello  ';"
      "document.getElementById('chat-form').requestSubmit(); return 1;");
  EXPECT_TRUE(eventually([&] { return count("#transcript .bubble") == 2; }, 30s));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#transcript .bubble')).map((b) => "
               "b.className + ': ' + b.textContent);"),
            (json::array{"bubble user: hello", json::string("bubble assistant: " + refusal)}));
  EXPECT_EQ(value("chat-input"), "");
  // A blank message sends nothing.
  (void)js(
      "document.getElementById('chat-input').value = '   ';"
      "document.getElementById('chat-form').requestSubmit(); return 1;");
  EXPECT_EQ(count("#transcript .bubble"), 2);

  // File → Clear conversation empties it through the command; a clear from outside the page
  // empties it through the program's event.
  click("#file-menu-btn");
  click("#menu-clear-chat");
  EXPECT_TRUE(eventually([&] { return count("#transcript .bubble") == 0; }, 30s));
  (void)js(
      "document.getElementById('chat-input').value = 'again';"
      "document.getElementById('chat-form').requestSubmit(); return 1;");
  EXPECT_TRUE(eventually([&] { return count("#transcript .bubble") == 2; }, 30s));
  EXPECT_EQ(invoke("clear_chat"), R"({"chat_turns":0,"cleared":true})");
  EXPECT_TRUE(eventually([&] { return count("#transcript .bubble") == 0; }, 30s));

  // The setup assistant is answered by built-in help with no hosted model; its transcript is its
  // own and takes no markup from a reply.
  open_from_menu("help-menu-btn", "assistant-section");
  EXPECT_TRUE(eventually(
      [&] { return text("assistant-facts").starts_with("local facts — family: "); }, 30s));
  type("#assistant-input", "what does gpu_full mean\xEE\x80\x87");  // U+E007, Enter
  EXPECT_TRUE(eventually([&] { return count("#assistant-transcript .bubble") >= 2; }, 60s));
  EXPECT_EQ(js("return document.querySelector('#assistant-transcript .bubble').textContent;"),
            json::value("what does gpu_full mean"));
  EXPECT_EQ(count("#assistant-transcript .bubble *:not(.meta)"), 0);
  EXPECT_EQ(count("#transcript .bubble"), 0);
}

// The program on the testbed hub: its catalogue holds a local model and a cloud model.
class PageWindowOnHub : public PageWindow {
 protected:
  IoRunner io;
  std::unique_ptr<testbed::hub::HubService> hub;

  void before_launch() override {
    TestCa::shared();  // the program trusts the test CA through the environment it inherits
    testbed::hub::HubOptions o;
    o.tls = TestCa::server_context(TestCa::shared().issue_localhost());
    cm::CloudProfileManifest cloud;
    cloud.provider = cm::CloudProviderId::deepseek;
    cloud.model = "deepseek-chat";
    cloud.context_tokens = 65536;
    cloud.max_output_tokens = 8192;
    o.catalog_profiles = json::array{local_entry(tiny_model("org/tiny-page").manifest),
                                     cloud_entry(cloud, "DeepSeek <Chat>")};
    hub = testbed::hub::HubService::start(io.executor(), std::move(o)).value();
    std::filesystem::create_directories(data);
    write_text(data / "config.json", R"({"tracker": ")" + hub->base_url() + R"("})");
  }
};

TEST_F(PageWindowOnHub, TheCardsAndThePickerShowTheCatalogueInItsOrderAndAJoinIsRefusedAsReturned) {
  EXPECT_TRUE(eventually([&] { return count("#model-cards .card") == 2; }, 90s))
      << text("model-cards");
  // The picker holds every model in the back end's order; a cloud model without its key is
  // disabled and says what it needs.
  const auto listed = js_async(
      "window.__SHELL__.invoke('list_models', {}).then((l) => done(l.map((m) => m.profile_id)))");
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#model-select "
               "option')).slice(1).map((o) => o.value);"),
            listed);
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#model-select option'))"
               ".filter((o) => o.textContent.includes('cloud')).map((o) => [o.textContent, "
               "o.disabled]);"),
            (json::array{
                json::array{"DeepSeek <Chat> — cloud · add your deepseek key (Settings)", true}}));
  EXPECT_EQ(js("return document.querySelector('#model-select option').textContent;"),
            json::value("choose a model…"));
  EXPECT_TRUE(eventually(
      [&] {
        return text("census-strip").starts_with("peers online: ") &&
               text("census-strip") != "peers online: census n/a";
      },
      60s))
      << text("census-strip");

  // The cards: the local one can be downloaded and joined, the cloud one (markup in its name
  // shown as text) asks for its key.
  click("#browse-models");
  EXPECT_TRUE(text("hw-line").starts_with("recommended for your PC — ")) << text("hw-line");
  const std::string local = "#model-cards .card[role=\"button\"]";
  EXPECT_NE(text("model-cards").find("not downloadedDownload & join"), std::string::npos)
      << text("model-cards");
  EXPECT_NE(
      text("model-cards").find("DeepSeek <Chat>cloud model · deepseek deepseek-chat · no download"),
      std::string::npos)
      << text("model-cards");
  EXPECT_EQ(count("#model-cards b *"), 0);
  screenshot("page-models-on-hub.png");

  // Joining without the privacy consent: the program refuses and the page shows its words.
  click(local + " button");
  EXPECT_TRUE(eventually(
      [&] { return text("error-banner") == "accept the privacy disclosure first"; }, 60s))
      << text("error-banner");
  EXPECT_TRUE(eventually(
      [&] {
        return js("return document.querySelector('" + local + " button').textContent;") ==
               json::value("Download & join");
      },
      30s));
  EXPECT_EQ(text("dl-label"), "");

  // The cloud card's button leads to the key's panel.
  click(".card.dim button");
  EXPECT_EQ(text("sheet-title"), "Cloud API key, tracker & engine");
  EXPECT_TRUE(shown("panel-setup"));
}

// The program on the local testbed (`corvane-testbed --network-only`, on a directory of its own),
// set up as the run script sets it up: the tracker and the model hub in config.json, the relay in
// relay.addr, the testbed's CA, resolver and model hub in its environment.
class FirstRun : public PageWindow {
 protected:
  std::unique_ptr<Process> testbed;
  json::object settings;

  std::string setting(std::string_view key) const {
    const auto* v = settings.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  void before_launch() override {
    const auto bed = home.path() / "testbed";
    testbed = Process::start({CORVANE_TESTBED_BINARY, "--network-only", "--dir", bed.string()});
    ASSERT_TRUE(testbed);
    const auto up = testbed->wait_line(
        [](const std::string& line) { return line.find("network up;") != std::string::npos; },
        180s);
    ASSERT_TRUE(up) << testbed_output();
    auto parsed = json::parse(read_text(bed / "testbed.json"));
    ASSERT_TRUE(parsed.is_object());
    settings = parsed.as_object();
    ASSERT_FALSE(setting("tracker").empty());
    std::filesystem::create_directories(data);
    write_text(data / "config.json",
               json::serialize(json::object{{"tracker", setting("tracker")},
                                            {"model_hub", setting("modelHub")}}));
    if (!setting("relayAddr").empty()) write_text(data / "relay.addr", setting("relayAddr") + "\n");
  }
  std::map<std::string, std::string> launch_env() override {
    auto env = PageWindow::launch_env();
    env["SSL_CERT_FILE"] = setting("sslCertFile");
    env["CVP_DOH_URL"] = setting("dohUrl");
    env["CVP_MODEL_HUB"] = setting("modelHub");
    return env;
  }
  std::string testbed_output() const {
    std::string out;
    if (testbed)
      for (const auto& line : testbed->lines()) out += line + "\n";
    return out;
  }
  std::string node_output() const {
    std::string out;
    if (other)
      for (const auto& line : other->lines()) out += line + "\n";
    return out;
  }
  // Another node of the testbed hosting the tiny model, as the run script starts it: its own
  // data directory and ports, approved on the hub by itself.
  std::unique_ptr<Process> other;
  std::filesystem::path other_dir = home.path() / "node";
  void start_other_node() {
    other = Process::start({CORVANE_TESTBED_BINARY, "--join", (home.path() / "testbed").string(),
                            "--port", "0", "--threads", "2", "--approve", "--data-dir",
                            other_dir.string()});
    ASSERT_TRUE(other);
  }
  // The status record as the page's bridge answers it; null when it did not.
  json::value status() {
    auto v = js_async(
        "window.__SHELL__.invoke('get_status', {}).then((s) => done(s), (e) => done(null))");
    return v.is_object() ? v : json::value(nullptr);
  }
  // A member of the record's "node" object, by name; null when absent.
  json::value node(const std::string& name) {
    const auto s = status();
    if (!s.is_object()) return nullptr;
    const auto* n = s.as_object().if_contains("node");
    if (!n || !n->is_object()) return nullptr;
    const auto* m = n->as_object().if_contains(name);
    return m ? *m : json::value(nullptr);
  }
  // The approval a person gives on the hub's page, with the code the program shows.
  std::expected<void, std::string> approve(const std::string& verify_url, const std::string& code) {
    ::setenv("SSL_CERT_FILE", setting("sslCertFile").c_str(), 1);
    auto client = platform::http::Client::builder().timeout(30s).build();
    if (!client) return std::unexpected(std::string("no HTTP client"));
    auto post = [&]() -> platform::async::awaitable<std::expected<void, std::string>> {
      auto sent =
          co_await client->send(platform::http::Request::post(verify_url)
                                    .text("code=" + code, "application/x-www-form-urlencoded"));
      if (!sent) co_return std::unexpected(sent.error().to_string());
      if (sent->status() != 200)
        co_return std::unexpected("the approval page answered " + std::to_string(sent->status()));
      (void)co_await sent->text();
      co_return std::expected<void, std::string>();
    };
    auto done = platform::async::block_on(post());
    if (!done) return std::unexpected(std::string("the approval did not finish"));
    return *done;
  }
};

// A user's first run: consent, the tiny model picked (its download shown), hosting on, the
// status reaching serving (engine up, enrolled by the person's approval, registered), a chat turn
// answered by another node of the testbed, that node stopped and the next turn answered by this
// node's own engine, hosting off and on with the switch, and a relaunch that resumes hosting.
// Each step leaves a screenshot in the build's test-artifacts.
TEST_F(FirstRun, ConsentModelHostingServingChatOffAndARelaunchThatResumes) {
  // The other node starts now, so its download and engine start overlap the first steps.
  start_other_node();
  if (HasFatalFailure()) return;

  // Consent.
  ASSERT_TRUE(eventually([&] { return shown("privacy-gate"); }, 30s));
  screenshot("first-run-1-consent.png");
  click("#accept-btn");
  ASSERT_TRUE(eventually([&] { return !shown("privacy-gate"); }, 30s));

  // The tiny model, from the picker; every text the download label shows is kept.
  const auto& models = settings.at("models").as_array();
  ASSERT_FALSE(models.empty());
  const std::string profile(models[0].at("profileId").as_string());
  ASSERT_TRUE(eventually(
      [&] { return count("#model-select option[value=\"" + profile + "\"]") == 1; }, 90s))
      << text("model-cards");
  (void)js(
      "window.__labels = []; new MutationObserver(() => window.__labels.push("
      "document.getElementById('dl-label').textContent)).observe("
      "document.getElementById('dl-label'), {childList: true, characterData: true, subtree: true});"
      "return 1;");
  (void)js("const s = document.getElementById('model-select'); s.value = '" + profile + "';" +
           "s.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
  ASSERT_TRUE(
      eventually([&] { return text("dl-label").starts_with("swarm running · 127.0.0.1:"); }, 240s))
      << text("dl-label") << " / " << text("error-banner");
  const auto labels = js("return window.__labels;");
  ASSERT_TRUE(labels.is_array()) << labels;
  bool progress = false;
  for (const auto& l : labels.as_array())
    progress = progress || (l.is_string() && std::string_view(l.as_string()).ends_with("%)"));
  EXPECT_TRUE(progress) << json::serialize(labels);
  screenshot("first-run-2-model-picked.png");

  // Hosting on.
  EXPECT_EQ(text("hosting-word"), "ON");
  EXPECT_EQ(attr("#hosting-switch", "aria-checked"), "true");
  screenshot("first-run-3-hosting-on.png");

  // Serving: the engine up, the device approved on the hub's page with the code the page shows,
  // then registered.
  json::value enrollment;
  ASSERT_TRUE(eventually(
      [&] {
        enrollment = node("enrollment");
        return enrollment.is_object() && enrollment.at("phase") == json::value("pending");
      },
      120s))
      << json::serialize(enrollment);
  const std::string code(enrollment.at("user_code").as_string());
  open_from_menu("settings-menu-btn", "panel-setup");
  EXPECT_TRUE(eventually([&] { return text("enroll-line").starts_with("code " + code); }, 30s))
      << text("enroll-line");
  auto approved = approve(std::string(enrollment.at("verify_url").as_string()), code);
  ASSERT_TRUE(approved.has_value()) << approved.error();
  ASSERT_TRUE(eventually(
      [&] { return text("enroll-line") == "approved — this device is in the roster"; }, 120s))
      << text("enroll-line");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data / "lease.id"); }, 120s));
  EXPECT_TRUE(node("engine_port").is_int64()) << json::serialize(status());
  click("#sheet-close");
  EXPECT_TRUE(eventually([&] { return text("swarm-line").starts_with("● in the swarm"); }, 30s))
      << text("swarm-line");
  // The relay reservation held: its circuit address is advertised, through the relay the
  // testbed names, and the page's chip shows it. The first ticket comes with the first
  // heartbeat after the registration, so this can take a pause or two.
  std::string circuit;
  ASSERT_TRUE(eventually(
      [&] {
        const auto addr = node("relay_circuit_addr");
        if (!addr.is_string()) return false;
        circuit = std::string(addr.as_string());
        return true;
      },
      180s))
      << json::serialize(status());
  EXPECT_TRUE(circuit.starts_with(setting("relayAddr") + "/p2p-circuit")) << circuit;
  EXPECT_TRUE(eventually([&] { return shown("relay-chip"); }, 30s));
  EXPECT_EQ(text("relay-chip"), "relay: " + circuit);
  EXPECT_TRUE(text("chip-direct").ends_with(" + relay)")) << text("chip-direct");
  screenshot("first-run-4-serving.png");

  // A chat turn; the meta line of the `n`th answer once it is there.
  const auto chat = [&](const std::string& message, std::int64_t n) -> std::string {
    const auto ready = eventually(
        [&] {
          return js("return document.getElementById('chat-input').disabled;") == json::value(false);
        },
        60s);
    EXPECT_TRUE(ready);
    if (!ready) return "<chat input disabled>";
    (void)js("document.getElementById('chat-input').value = '" + message +
             "';"
             "document.getElementById('chat-form').requestSubmit(); return 1;");
    const auto answered =
        eventually([&] { return count("#transcript .bubble.assistant .meta") == n; }, 240s);
    EXPECT_TRUE(answered) << text("transcript");
    if (!answered) return "<no answer: " + text("transcript") + ">";
    const auto meta =
        js("const m = document.querySelectorAll('#transcript .bubble.assistant .meta');"
           "return m[m.length - 1].textContent;");
    return meta.is_string() ? std::string(meta.as_string()) : json::serialize(meta);
  };

  // The other node serving and registered at the hub, then a turn it answers through the network.
  ASSERT_TRUE(other->wait_line(
      [](const std::string& line) { return line.find("serving;") != std::string::npos; }, 240s))
      << node_output();
  ASSERT_TRUE(other->wait_line(
      [](const std::string& line) { return line.find("hub: registered") != std::string::npos; },
      120s))
      << node_output();
  auto peer = json::parse(read_text(other_dir / "peer.json"));
  ASSERT_TRUE(peer.is_object() && peer.as_object().contains("peerId")) << json::serialize(peer);
  const std::string other_peer(peer.at("peerId").as_string());
  ASSERT_GE(other_peer.size(), 12U);
  EXPECT_EQ(peer.at("profileId"), json::value(profile));
  // Both nodes registered: the census strip counts them (it refreshes every 30 s).
  EXPECT_TRUE(
      eventually([&] { return text("census-strip").starts_with("peers online: 2 · "); }, 120s))
      << text("census-strip");
  // The family-verified road comes first (the other node verifies every window); the plain
  // remote road answers when it declines. Either way the meta line names the other node.
  const auto remote_meta = chat("hello", 1);
  const auto shortened = other_peer.substr(0, 12) + "…";
  EXPECT_TRUE(
      remote_meta.starts_with("family-verified — peer " + shortened + " (slower by design)") ||
      remote_meta.starts_with("swarm — remote peer " + shortened))
      << remote_meta << "\n"
      << node_output();
  screenshot("first-run-5-chat-other-node.png");

  // That node stopped: the next turn is this node's own.
  ::kill(other->pid(), SIGTERM);
  ASSERT_TRUE(other->wait_exit(120s)) << node_output();
  const auto local_meta = chat("hello again", 2);
  EXPECT_TRUE(local_meta.starts_with("local")) << local_meta;
  screenshot("first-run-6-chat-local.png");

  // Hosting off with the switch, then on again.
  click("#hosting-switch");
  ASSERT_TRUE(eventually([&] { return text("hosting-word") == "OFF"; }, 120s))
      << text("error-banner");
  EXPECT_EQ(node("running"), json::value(false));
  EXPECT_FALSE(std::filesystem::exists(data / "hosting.autostart"));
  screenshot("first-run-7-hosting-off.png");
  click("#hosting-switch");
  ASSERT_TRUE(eventually([&] { return text("hosting-word") == "ON"; }, 240s))
      << text("error-banner");
  EXPECT_TRUE(std::filesystem::exists(data / "hosting.autostart"));

  // File → Exit, and the program started again: it resumes hosting by itself.
  click("#file-menu-btn");
  auto exit_item = driver->find_css("#menu-exit");
  ASSERT_TRUE(exit_item.has_value()) << exit_item.error();
  (void)driver->click(*exit_item);
  const auto id = automation_application_id(data);
  ASSERT_TRUE(eventually([&] { return !desktop->bus->has_owner(id); }, 60s));
  driver->delete_session();
  launch();
  ASSERT_TRUE(eventually([&] { return text("hosting-word") == "ON"; }, 240s))
      << text("error-banner");
  EXPECT_EQ(node("running"), json::value(true));
  EXPECT_EQ(status().at("profile_id"), json::value(profile));
  screenshot("first-run-8-resumed.png");
}

}  // namespace
}  // namespace corvane_desktop::app::testing
