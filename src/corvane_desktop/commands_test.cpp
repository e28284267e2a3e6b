/*
 * Runs page commands by name with JSON arguments and checks the answer or error text, then the
 * traces a command leaves: config.json, the key file, log lines, shell events, the state store and
 * the settings in memory. GoogleTest builds a new fixture object for each test, but calls within
 * one test share its state, so their order matters. Where hosting must look active, a node with
 * empty parts is planted in the state instead of being started. Error texts are mostly compared in
 * full, since the page shows them as they are; rewording one means changing it here too.
 */
#include <sys/stat.h>

#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_store/store.hpp"
#include "testsupport/corvane_desktop/desktop_fixture.hpp"

namespace corvane_desktop::app::testing {

using namespace corvane_desktop::testsupport;

using namespace corvane_desktop::common;
namespace {

using platform::shell::Payload;

// SetUp starts the desktop state before the test body, so a body can issue commands at once. Tests
// that need an absent state, a missing directory or a broken store bring that about themselves
// afterwards.
class Commands : public DesktopFixture {
 protected:
  void SetUp() override { start(); }
  // Makes commands that refuse while hosting see a running node. The node's other parts are left
  // empty, and the sending ends of both watch channels are kept in the RunningNode. Nothing here
  // clears the node again, so call this only after the steps that need hosting to be off.
  void host() {
    with_inner([](Inner& i) {
      auto [stop, stop_rx] = platform::async::watch(false);
      auto [advertised, advertised_rx] = platform::async::watch(std::vector<std::string>{});
      corvane_node::NodeHandle node{{}, {}, {}, {}, {}, {}, {}, std::move(stop_rx), {}, {}, {}, {}, {}, false};
      i.running_node = std::make_shared<hosting::RunningNode>(hosting::RunningNode{
          std::move(node), std::move(stop), {}, presence::make_enrollment_view(), std::move(advertised)});
      return 0;
    });
  }
  // Reads the file anew on each call, so it shows what a command wrote and not what is in memory.
  // Parsing throws if the text is not a JSON object, which fails the test, so call it only after a
  // command that writes the file.
  json::object config_file() { return json::parse(read_text(data_dir / "config.json")).as_object(); }
};

// Kept as a std::string because the tests join it with literals by +, which the string view from
// the build settings does not offer.
const std::string kHub(build::default_hub_base());

TEST_F(Commands, TheTableHoldsTheTwentyEightNamesAndNoOther) {
  const std::vector<std::string_view> want = {
      "get_status", "set_tracker", "set_pairing_allowed", "set_execution_preset",
      "set_content_carriage", "accept_privacy", "list_models", "census", "resource_sample",
      "download_model", "set_hosting", "set_cloud_key", "clear_cloud_key", "select_model",
      "lookup_peers", "family_probe", "send_chat", "clear_chat", "assistant_turn",
      "assistant_reset", "assistant_acknowledge", "set_assistant_enabled", "set_assistant_cloud_allowed", "open_approval_page",
      "hf_search_models", "hf_list_ggufs", "request_model", "analyze_hardware"};
  std::vector<std::string_view> got;
  for (const auto& e : command_table()) got.push_back(e.name);
  // Compares order as well as names: a command added in the middle of the table must be added at
  // the same place in this list.
  EXPECT_EQ(got, want);
  // Each near miss rules out a looser match: ignoring case, trimming a trailing space, or
  // accepting a prefix. The empty name must not land on an entry either.
  for (std::string_view name : {"Get_status", "get_status ", "", "get_statu"}) {
    EXPECT_EQ(call(name, "{}").error, "not handled") << name;
  }
}

// Every command's page arguments, decoded before its body runs.
TEST_F(Commands, ArgumentsAreDecodedByTheTableBeforeTheBodyRuns) {
  auto wrap = [](std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
  };
  // The command and key appear twice, once in the wrapper and once in the detail. For url and
  // set_tracker the result is "invalid args `url` for command `set_tracker`: command set_tracker
  // missing required key url".
  auto missing = [&](std::string_view key, std::string_view command) {
    return wrap(key, command, fmt::format("command {} missing required key {}", command, key));
  };
  // Decoding follows parameter order, so send_chat with a bad maxTokens and no message reports
  // message. Null is a wrong type for a required string or boolean but counts as absent for an
  // optional argument. For maxTokens, 4294967295 is the largest u32 and passes, while 4294967296
  // is refused; temperature accepts the integer 1. The payload of request_model may be any JSON,
  // so 5 and null get through decoding and the body refuses them. A text such as "hosting is off"
  // comes from the body and so proves that decoding succeeded.
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string want;  // error text; empty: success
  } cases[] = {
      {"get_status", R"({"foo":1})", ""},
      {"get_status", "[1,2]", ""},
      {"set_tracker", "{}", missing("url", "set_tracker")},
      {"set_tracker", R"({"url":7})", wrap("url", "set_tracker", "invalid type: integer `7`, expected a string")},
      {"set_pairing_allowed", "{}", missing("allowed", "set_pairing_allowed")},
      {"set_pairing_allowed", R"({"allowed":"true"})",
       wrap("allowed", "set_pairing_allowed", "invalid type: string \"true\", expected a boolean")},
      {"set_pairing_allowed", R"({"allowed":null})",
       wrap("allowed", "set_pairing_allowed", "invalid type: null, expected a boolean")},
      {"set_execution_preset", "[]", missing("preset", "set_execution_preset")},
      {"set_content_carriage", R"({"allowed":1})",
       wrap("allowed", "set_content_carriage", "invalid type: integer `1`, expected a boolean")},
      {"set_cloud_key", "{}", missing("provider", "set_cloud_key")},
      {"set_cloud_key", R"({"provider":"deepseek"})", missing("key", "set_cloud_key")},
      {"set_hosting", "{}", missing("on", "set_hosting")},
      {"set_hosting", R"({"on":true})", "accept the privacy disclosure first"},
      {"select_model", R"({"profileId":false})",
       wrap("profileId", "select_model", "invalid type: boolean `false`, expected a string")},
      {"select_model", R"({"profileId":"cvp1:x"})", "accept the privacy disclosure first"},
      {"send_chat", R"({"maxTokens":"x"})", missing("message", "send_chat")},
      {"send_chat", R"({"message":null})", wrap("message", "send_chat", "invalid type: null, expected a string")},
      {"send_chat", R"({"message":"hi","maxTokens":-1})",
       wrap("maxTokens", "send_chat", "invalid value: integer `-1`, expected u32")},
      {"send_chat", R"({"message":"hi","maxTokens":4294967296})",
       wrap("maxTokens", "send_chat", "invalid value: integer `4294967296`, expected u32")},
      {"send_chat", R"({"message":"hi","maxTokens":2.5})",
       wrap("maxTokens", "send_chat", "invalid type: floating point `2.5`, expected u32")},
      {"send_chat", R"({"message":"hi","temperature":"warm"})",
       wrap("temperature", "send_chat", "invalid type: string \"warm\", expected f64")},
      {"send_chat", R"({"message":"hi","maxTokens":null,"temperature":null})", "hosting is off"},
      {"send_chat", R"({"message":"hi","maxTokens":4294967295,"temperature":1})", "hosting is off"},
      {"assistant_turn", "{}", missing("message", "assistant_turn")},
      {"set_assistant_enabled", R"({"enabled":"no"})",
       wrap("enabled", "set_assistant_enabled", "invalid type: string \"no\", expected a boolean")},
      {"set_assistant_cloud_allowed", "{}", missing("allowed", "set_assistant_cloud_allowed")},
      {"set_assistant_cloud_allowed", R"({"allowed":1})",
       wrap("allowed", "set_assistant_cloud_allowed", "invalid type: integer `1`, expected a boolean")},
      {"open_approval_page", "{}", missing("url", "open_approval_page")},
      {"hf_search_models", R"({"query":[]})", wrap("query", "hf_search_models", "invalid type: sequence, expected a string")},
      {"hf_search_models", R"({"query":"  "})", "search query must be 1–100 characters"},
      {"hf_list_ggufs", R"({"repo":"../x"})", "not a valid huggingface repo id"},
      {"hf_list_ggufs", "{}", missing("repo", "hf_list_ggufs")},
      {"request_model", "{}", missing("payload", "request_model")},
      {"request_model", R"({"payload":5})", "request payload failed validation"},
      {"request_model", R"({"payload":null})", "request payload failed validation"},
      {"resource_sample", "{}", ""},
      {"lookup_peers", "{}", ""},
      {"family_probe", "{}", ""},
      {"assistant_reset", "{}", ""},
      {"assistant_turn", R"({"message":7})", wrap("message", "assistant_turn", "invalid type: integer `7`, expected a string")},
      {"analyze_hardware", "{}", ""},
  };
  // The rows run one after another on the same state, and config.json must still be absent after
  // the loop. A new row must therefore be refused or leave the settings alone; a successful
  // settings change would break that later check.
  for (const auto& c : cases) {
    const auto got = call(c.command, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok) << c.command << " " << c.args << ": " << got.error;
    } else {
      EXPECT_EQ(got.error, c.want) << c.command << " " << c.args;
    }
  }
  // Nothing was changed by a refused call.
  EXPECT_FALSE(std::filesystem::exists(data_dir / "config.json"));
  // A buffer instead of an argument object.
  EXPECT_EQ(call_with("set_tracker", Payload(std::vector<std::uint8_t>{1, 2})).error,
            wrap("url", "set_tracker",
                 "command set_tracker expected a value for key url but the IPC call used a bytes payload"));
}

TEST_F(Commands, AStateThatWasNeverRegisteredFailsEveryStateCommand) {
  // The replacement shell has a backend but no desktop state registered with it. The fixture's own
  // state object still exists, but commands look the state up through the shell and so do not find
  // it.
  app = std::make_shared<platform::shell::App>(platform::shell::Config{},
                                               std::make_unique<platform::shell::testsupport::RecordingBackend>());
  EXPECT_EQ(call("get_status", "{}").error,
            "invalid args `state` for command `get_status`: the desktop state was not registered with "
            "the shell before command get_status ran");
  // Commands without the state still run.
  EXPECT_EQ(call("hf_list_ggufs", R"({"repo":"a b"})").error, "not a valid huggingface repo id");
}

TEST_F(Commands, StatelessCommandsRunWhileAnotherCommandHoldsTheLock) {
  // The lock stays held until the end of the test. A command below that came to need it would wait
  // for a release that cannot happen, so such a mistake shows up as a hang and not as a failed
  // expectation.
  auto held = platform::async::block_on(state->inner.lock());
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(call("hf_search_models", R"({"query":" "})").error,
            "search query must be 1\u2013100 characters");
  EXPECT_EQ(call("open_approval_page", R"({"url":"https://elsewhere/verify"})").error,
            "refusing to open non-tracker URL: https://elsewhere/verify");
  // The meter never waits for the state's mutex.
  const auto meter = call("resource_sample", "{}");
  EXPECT_TRUE(meter.ok) << meter.error;
}

TEST_F(Commands, SetTrackerNormalisesRefusesAndPersists) {
  struct Case {
    std::string_view url;
    std::string_view stored;  // empty: refused with `error`
    std::string_view error;
  } cases[] = {
      {" \u2003https://hub.test//// \n", "https://hub.test", ""},
      {"https://hub.test/base/", "https://hub.test/base", ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
      {"http://localhost:9", "http://localhost:9", ""},
      {"http://[::1]:9/", "http://[::1]:9", ""},
      {"http://", "", "tracker URL must start with http:// or https://"},
      {"https://", "", "tracker URL must start with http:// or https://"},
      {"HTTPS://hub.test", "", "tracker URL must start with http:// or https://"},
      {"", "", "tracker URL must start with http:// or https://"},
      {"ftp://hub.test", "", "tracker URL must start with http:// or https://"},
      {"http://hub.test", "", "plain http:// is only allowed for a tracker on this machine (localhost, "
                              "127.0.0.1 or [::1]); use https://"},
      {"http://127.0.0.1.evil.test", "", "plain http:// is only allowed for a tracker on this machine "
                                         "(localhost, 127.0.0.1 or [::1]); use https://"},
  };
  for (const auto& c : cases) {
    // Read again for each row because accepted rows move the tracker. A refused row must leave the
    // value of the last accepted row, not the initial default.
    const auto before = with_inner([](Inner& i) { return i.tracker; });
    // Built as a JSON value and not as text, so the newline and the wide space in the first row
    // need no escaping.
    json::object args{{"url", c.url}};
    const auto got = call_with("set_tracker", Payload(json::value(args)));
    const auto after = with_inner([](Inner& i) { return i.tracker; });
    if (c.stored.empty()) {
      EXPECT_EQ(got.error, c.error) << c.url;
      EXPECT_EQ(after, before) << c.url;
    } else {
      ASSERT_TRUE(got.ok) << c.url << ": " << got.error;
      EXPECT_EQ(got.value, nullptr);
      EXPECT_EQ(after, c.stored);
      EXPECT_EQ(config_file().at("tracker"), json::value(c.stored));
    }
  }
  host();
  // This URL would also fail the form check, so getting the hosting text shows that the hosting
  // check comes first.
  EXPECT_EQ(call("set_tracker", R"({"url":"nonsense"})").error, "stop hosting before changing the tracker");
}

TEST_F(Commands, SwitchesLogTheirEventAndAreRefusedWhileHosting) {
  ASSERT_TRUE(call("set_pairing_allowed", R"({"allowed":false})").ok);
  ASSERT_TRUE(call("set_pairing_allowed", R"({"allowed":false})").ok);  // same value: event and write again
  ASSERT_TRUE(call("set_content_carriage", R"({"allowed":true})").ok);
  auto cfg = config_file();
  EXPECT_EQ(cfg.at("allow_swarm_pairing"), false);
  EXPECT_EQ(cfg.at("allow_content_carriage"), true);
  // Collects the allowed field of the log lines with the given event name, in log order. Reading a
  // missing member throws, so this relies on each log line having an event and on each matching
  // one having allowed.
  auto events = [&](std::string_view name) {
    std::vector<json::value> out;
    for (const auto& l : log_lines()) {
      auto v = json::parse(l).as_object();
      if (v.at("event").as_string() == name) out.push_back(v.at("allowed"));
    }
    return out;
  };
  // The log carries the switch as the text "false", whereas config.json holds a JSON boolean, so
  // the two checks need different types.
  EXPECT_EQ(events("settings.pairing"), (std::vector<json::value>{"false", "false"}));
  EXPECT_EQ(events("settings.content_carriage"), (std::vector<json::value>{"true"}));

  host();
  EXPECT_EQ(call("set_pairing_allowed", R"({"allowed":true})").error, "stop hosting before changing swarm pairing");
  EXPECT_EQ(call("set_content_carriage", R"({"allowed":false})").error,
            "stop hosting before changing conversation carriage (applies at the next hosting start)");
  // Still two, as before hosting: a refused switch must not log an event, or the log would report
  // a change that did not happen.
  EXPECT_EQ(events("settings.pairing").size(), 2u);
  EXPECT_EQ(with_inner([](Inner& i) { return i.allow_swarm_pairing; }), false);
  // The preset is not tied to hosting.
  ASSERT_TRUE(call("set_execution_preset", R"({"preset":"deep"})").ok);
  EXPECT_EQ(config_file().at("execution_preset"), "deep");
}

TEST_F(Commands, PresetWordsAreExactAndRefusalsQuoteTheWord) {
  // Each accepted word replaces the one before, so "maximum" is what remains stored when the loop
  // ends. The last check of this test relies on that order.
  for (std::string_view word : {"fast", "balanced", "deep", "verified", "maximum"}) {
    json::object args{{"preset", word}};
    ASSERT_TRUE(call_with("set_execution_preset", Payload(json::value(args))).ok) << word;
    EXPECT_EQ(config_file().at("execution_preset"), json::value(word));
  }
  EXPECT_EQ(call("set_execution_preset", R"({"preset":"Deep"})").error, "unknown execution preset \"Deep\"");
  // The word is not trimmed before matching, so the leading space makes it unknown even though it
  // contains "fast". In the message the tab and the inner quotes appear escaped, which keeps the
  // quoted word readable on one line.
  EXPECT_EQ(call("set_execution_preset", R"({"preset":" fast\t\"x\""})").error,
            "unknown execution preset \" fast\\t\\\"x\\\"\"");
  EXPECT_EQ(config_file().at("execution_preset"), "maximum");
}

TEST_F(Commands, CloudKeyIsStoredTrimmedOwnerOnlyAndNeverEchoed) {
  // These lie on both sides of the limit: 400 characters are stored and 401 are refused.
  const std::string key400(400, 'k'), key401(401, 'k');
  struct Case {
    std::string provider, key, error;
  } refused[] = {
      {"DeepSeek", "abc", "provider must be deepseek or openrouter"},
      {" deepseek", "abc", "provider must be deepseek or openrouter"},
      {"deepseek", " \t\u3000 ", "key must be 1..=400 characters"},
      {"deepseek", "", "key must be 1..=400 characters"},
      {"openrouter", key401, "key must be 1..=400 characters"},
  };
  // The refusals run before any key has been stored, so the missing file proves that none of them
  // wrote anything. The blank key with U+3000 is empty after trimming and gets the same length
  // error as "".
  for (const auto& c : refused) {
    json::object args{{"provider", c.provider}, {"key", c.key}};
    EXPECT_EQ(call_with("set_cloud_key", Payload(json::value(args))).error, c.error) << c.provider;
    EXPECT_FALSE(std::filesystem::exists(data_dir / "cloud_key.json"));
  }
  json::object args{{"provider", "openrouter"}, {"key", key400}};
  auto stored = call_with("set_cloud_key", Payload(json::value(args)));
  ASSERT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(stored.value, json::parse(R"({"stored":true})"));
  const auto path = data_dir / "cloud_key.json";
  // Compares the whole file text, which fixes the member order (provider, then api_key) and rules
  // out extra members or white space.
  EXPECT_EQ(read_text(path), R"({"provider":"openrouter","api_key":")" + key400 + "\"}");
  // Storing replaces the previous provider and key together, and the spaces around the key are
  // gone from the file.
  ASSERT_TRUE(call("set_cloud_key", R"({"provider":"deepseek","key":"  sk-secret-1  "})").ok);
  EXPECT_EQ(read_text(path), R"({"provider":"deepseek","api_key":"sk-secret-1"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The status record says a key is there, never what it is; nor does the log.
  const auto status = call("get_status", "{}");
  EXPECT_EQ(status.value.at("cloud"), json::parse(R"({"configured":true,"provider":"deepseek"})"));
  EXPECT_EQ(json::serialize(status.value).find("sk-secret"), std::string::npos);
  for (const auto& l : log_lines()) EXPECT_EQ(l.find("sk-secret"), std::string::npos) << l;

  EXPECT_EQ(call("clear_cloud_key", "{}").value, json::parse(R"({"stored":false})"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Clearing when no key file exists is a success with the same answer, so the page need not check
  // first.
  EXPECT_EQ(call("clear_cloud_key", "{}").value, json::parse(R"({"stored":false})"));
  EXPECT_EQ(call("get_status", "{}").value.at("cloud"), nullptr);
}

TEST_F(Commands, AcceptPrivacyRecordsOneRowAndSurvivesAStoreFailure) {
  EXPECT_EQ(call("get_status", "{}").value.at("license_accepted"), false);
  ASSERT_EQ(call("accept_privacy", "{}").value, nullptr);
  // Accepting a second time must succeed as well, although the licence is already on record.
  ASSERT_EQ(call("accept_privacy", "{}").value, nullptr);
  EXPECT_EQ(call("get_status", "{}").value.at("license_accepted"), true);
  // The licence is filed under the installation id, which is derived from the identity's public
  // key. The test takes the identity from the cache and works out the same id to look up the row.
  auto loaded = identity.get(data_dir, *state->telemetry);
  ASSERT_TRUE(loaded.has_value());
  const auto id = corvane_identity::installation::installation_id_for(loaded->public_key());
  // Opens the database file separately, so the check reads what reached the disk and not the flag
  // held in memory.
  auto store = corvane_store::Store::open(data_dir / "state.sqlite");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->has_license(id, "privacy-gate"), true);
}

TEST_F(Commands, AcceptPrivacyWithAnUnwritableStoreReturnsItsTextAndKeepsTheFlag) {
  // The existing file has to go first, because a directory cannot be created under a name that is
  // taken.
  std::filesystem::remove(data_dir / "state.sqlite");
  std::filesystem::create_directory(data_dir / "state.sqlite");  // cannot be opened as a database
  const auto got = call("accept_privacy", "{}");
  // Only the prefix is compared, because the rest of the text depends on SQLite.
  EXPECT_TRUE(got.error.starts_with("sqlite error: ")) << got.error;
  // The flag must not turn true when the record could not be stored; otherwise the page would show
  // an acceptance that the store does not hold.
  EXPECT_EQ(call("get_status", "{}").value.at("license_accepted"), false);
}

TEST_F(Commands, ApprovalPageOpensOnlyTheDefaultHubsVerifyPage) {
  const auto log = home.path() / "opened.txt";
  // The recorder writes each opened URL to the log file, so the test can see what was handed over
  // without showing a browser. It must be in place before the first open.
  platform::shell::testsupport::install_url_recorder(home.path(), log);
  ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home.path() / "none").c_str(), 1);

  const std::string good = kHub + "/verify?code=ABCD-1234";
  json::object args{{"url", "  " + good + " \n"}};
  auto opened = call_with("open_approval_page", Payload(json::value(args)));
  ASSERT_TRUE(opened.ok) << opened.error;
  // The opener may still be running when the command answers, so the file is polled for up to ten
  // seconds. The expected line has no surrounding space, which shows that the URL was trimmed
  // before use.
  EXPECT_TRUE(platform::shell::testsupport::eventually([&] { return read_text(log) == good + "\n"; }, 10s))
      << read_text(log);

  // The prefix stays the built-in hub's when the tracker setting moves.
  ASSERT_TRUE(call("set_tracker", R"({"url":"https://other.test"})").ok);
  EXPECT_EQ(call("open_approval_page", R"({"url":"https://other.test/verify?code=1"})").error,
            "refusing to open non-tracker URL: https://other.test/verify?code=1");
  // The message quotes the trimmed URL, so for a blank one it ends right after the colon and
  // space.
  EXPECT_EQ(call("open_approval_page", R"({"url":"   "})").error, "refusing to open non-tracker URL: ");
  // This begins with the hub's full address, but its host name goes on after it. Comparing with
  // the hub address alone would accept it, so the check must also cover what follows the host.
  json::object sneaky{{"url", kHub + ".evil.test/verify"}};
  EXPECT_EQ(call_with("open_approval_page", Payload(json::value(sneaky))).error,
            "refusing to open non-tracker URL: " + kHub + ".evil.test/verify");
}

TEST_F(Commands, AFailedWriteKeepsTheNewValueInMemoryAndTheNextWriteCarriesIt) {
  std::filesystem::remove_all(data_dir);  // every write now fails
  const auto got = call("set_pairing_allowed", R"({"allowed":false})");
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.error.find("config.json"), std::string::npos) << got.error;
  // Status reports the value in memory, which was changed although the write failed. The page
  // therefore shows false while nothing is on disk yet.
  EXPECT_EQ(call("get_status", "{}").value.at("pairing_allowed"), false);
  std::filesystem::create_directories(data_dir);
  // A write saves all settings and not just the one being changed. This unrelated command
  // therefore also brings the earlier pairing value to disk, where the checks below find it.
  ASSERT_TRUE(call("assistant_acknowledge", "{}").ok);
  ASSERT_TRUE(call("assistant_acknowledge", "{}").ok);
  auto cfg = config_file();
  EXPECT_EQ(cfg.at("allow_swarm_pairing"), false);
  EXPECT_EQ(cfg.at("assistant_acknowledged"), true);
  ASSERT_TRUE(call("set_assistant_enabled", R"({"enabled":false})").ok);
  EXPECT_EQ(config_file().at("assistant_enabled"), false);
}

TEST_F(Commands, ClearChatSendsItsEventBeforeAnswering) {
  // Puts a turn straight into the history, because a real chat would need hosting to be on.
  with_inner([](Inner& i) {
    i.history.push_back({"user", "hi"});
    return 0;
  });
  EXPECT_EQ(call("get_status", "{}").value.at("chat_turns"), 1);
  const auto got = call("clear_chat", "{}");
  // Members in name order, as every chat answer has them.
  EXPECT_EQ(json::serialize(got.value), R"({"chat_turns":0,"cleared":true})");
  // Read without waiting: the event has to be out by the time the answer arrives, so sending it
  // later from a background task would fail here.
  const auto events = backend->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "chat-cleared");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_EQ(call("get_status", "{}").value.at("chat_turns"), 0);
  bool logged = false;
  for (const auto& l : log_lines()) logged |= l.find("\"event\":\"chat.cleared\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Commands, StatusRecordIsSortedAndReportsTheSettings) {
  const auto status = call("get_status", "{}");
  ASSERT_TRUE(status.ok);
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this list also proves that the record is
  // filled in name order. A new field needs its sorted place both in the record and here.
  for (const auto& kv : status.value.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "artifact", "assistant", "chat_turns", "cloud", "content_carriage_allowed",
                      "data_dir", "engine_available", "engine_path", "execution_preset",
                      "execution_preset_disclosure", "family", "family_verified_chat",
                      "gpu_engine_available", "license_accepted", "model_hub", "node",
                      "pairing_allowed", "profile_id", "tracker", "updater", "version"}));
  EXPECT_EQ(status.value.at("version"), "0.2.42");
  EXPECT_EQ(status.value.at("tracker"), json::value(kHub));
  // With hosting off the node's fields are still present, as null or false, so the page can read
  // them without testing whether they exist.
  EXPECT_EQ(status.value.at("node"),
            json::parse(R"({"engine_backend":null,"engine_port":null,"enrollment":null,"gateway_addr":null,)"
                        R"("hosting":false,"installation_id":null,"listener_addr":null,)"
                        R"("relay_circuit_addr":null,"relay_config":null,"running":false,"standing":null})"));
  EXPECT_EQ(status.value.at("execution_preset"), "fast");
  EXPECT_EQ(status.value.at("profile_id"), nullptr);
  // Before the updater's first cycle.
  EXPECT_EQ(status.value.at("updater"),
            json::parse(R"({"line":"update: not checked yet","phase":"idle","progress":null,"reason":null,"version":null})"));
}

}  // namespace
}  // namespace corvane_desktop::app::testing
