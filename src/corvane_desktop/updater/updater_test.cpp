/*
 * Pins down the updater's pure parts, with no host, network or timer involved: the state machine
 * in fold, the JSON view, reason trimming, the off switch, the progress gate and version ordering.
 * Most cases are tables of inputs with the exact expected text, so a change of wording, member
 * order or rounding shows up as a failed comparison. The transition tests flatten each status
 * through describe, which makes the data inside a state part of the comparison.
 */
#include "corvane_desktop/updater/updater.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fmt/core.h>

#include "corvane_desktop/updater/version.hpp"

namespace corvane_desktop::updater {
namespace {

namespace st = updater_state;

// Renders a status together with its payload, so that a test notices a lost version or byte count
// and not just a wrong state. States without data fall through to phase(). A missing total prints
// as "-", which keeps it apart from a total of 0.
std::string describe(const UpdaterStatus& s) {
  if (const auto* a = std::get_if<st::Available>(&s)) return "available " + a->version;
  if (const auto* d = std::get_if<st::Downloading>(&s)) {
    return fmt::format("downloading {} {} {}", d->version, d->downloaded,
                       d->total ? std::to_string(*d->total) : "-");
  }
  if (const auto* r = std::get_if<st::Ready>(&s)) return "ready " + r->version;
  if (const auto* f = std::get_if<st::CheckFailed>(&s)) return "check_failed " + f->reason;
  if (const auto* f = std::get_if<st::InstallFailed>(&s)) return "install_failed " + f->reason;
  return std::string(phase(s));
}

// Folds each of the nine states with each of the seven events. The table fixes two rules:
// CheckStarted restarts from any state but Disabled and Ready, and InstallFailed counts only from
// Available, Downloading or Ready. Disabled accepts nothing, so no event can switch updates back
// on.
TEST(UpdaterTransitions, EveryStateMeetsEveryEvent) {
  const UpdaterEvent events[] = {event::CheckStarted{}, event::CheckFailed{"r1"}, event::UpToDate{},
                                 event::Available{"9.0.0"}, event::Progress{5, 10}, event::Ready{},
                                 event::InstallFailed{"r2"}};
  struct Row {
    UpdaterStatus state;
    // Matched to `events` by index alone. A new event needs a larger array and one more entry in
    // every row, since the loop below runs over the size of `events`.
    std::array<std::string, 7> after;  // in the order of `events`
  } rows[] = {
      {st::Idle{}, {"checking", "idle", "idle", "idle", "idle", "idle", "idle"}},
      {st::Disabled{}, {"disabled", "disabled", "disabled", "disabled", "disabled", "disabled", "disabled"}},
      {st::Checking{},
       {"checking", "check_failed r1", "up_to_date", "available 9.0.0", "checking", "checking", "checking"}},
      {st::UpToDate{}, {"checking", "up_to_date", "up_to_date", "up_to_date", "up_to_date", "up_to_date", "up_to_date"}},
      {st::Available{"1.0.0"},
       {"checking", "available 1.0.0", "available 1.0.0", "available 1.0.0", "downloading 1.0.0 5 10",
        "ready 1.0.0", "install_failed r2"}},
      {st::Downloading{"1.0.0", 1, std::nullopt},
       {"checking", "downloading 1.0.0 1 -", "downloading 1.0.0 1 -", "downloading 1.0.0 1 -",
        "downloading 1.0.0 5 10", "ready 1.0.0", "install_failed r2"}},
      {st::Ready{"1.0.0"},
       {"ready 1.0.0", "ready 1.0.0", "ready 1.0.0", "ready 1.0.0", "ready 1.0.0", "ready 1.0.0",
        "install_failed r2"}},
      {st::CheckFailed{"old"},
       {"checking", "check_failed old", "check_failed old", "check_failed old", "check_failed old",
        "check_failed old", "check_failed old"}},
      {st::InstallFailed{"old"},
       {"checking", "install_failed old", "install_failed old", "install_failed old",
        "install_failed old", "install_failed old", "install_failed old"}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < std::size(events); ++i) {
      EXPECT_EQ(describe(fold(row.state, events[i])), row.after[i])
          << "from " << describe(row.state) << ", event " << i;
    }
  }
}

// Progress and Ready carry no version, so fold has to copy it from the state before. The path is
// Checking, available 1.2.3-rc.1, downloading with 1 byte, unchanged on the second offer of 7.7.7,
// downloading 2 of 4, then ready with the first version.
TEST(UpdaterTransitions, DownloadAndReadyKeepTheOfferedVersion) {
  UpdaterStatus s = st::Checking{};
  for (const UpdaterEvent& e : {UpdaterEvent{event::Available{"1.2.3-rc.1"}},
                                UpdaterEvent{event::Progress{1, std::nullopt}},
                                UpdaterEvent{event::Available{"7.7.7"}},
                                UpdaterEvent{event::Progress{2, 4}}, UpdaterEvent{event::Ready{}}}) {
    s = fold(s, e);
  }
  EXPECT_EQ(describe(s), "ready 1.2.3-rc.1");
}

// Compares whole serialized strings, so the order of the members matters as well as their values.
// Sizes use MB of 1000000 bytes. The percentage is cut down while the progress text is rounded:
// 2999999 of 3000000 gives 99% beside "3.0 / 3.0 MB", so 100% does not appear before the last
// byte.
TEST(UpdaterStatusView, LinesPhasesAndMembers) {
  struct Case {
    UpdaterStatus status;
    std::string json;
  } cases[] = {
      {st::Idle{}, R"j({"line":"update: not checked yet","phase":"idle","progress":null,"reason":null,"version":null})j"},
      {st::Disabled{}, R"j({"line":"updates: off (CVP_NO_AUTOUPDATE)","phase":"disabled","progress":null,"reason":null,"version":null})j"},
      {st::Checking{}, R"j({"line":"checking for update…","phase":"checking","progress":null,"reason":null,"version":null})j"},
      {st::UpToDate{}, R"j({"line":"up to date","phase":"up_to_date","progress":null,"reason":null,"version":null})j"},
      {st::Available{"1.0.0"}, R"j({"line":"update available → v1.0.0","phase":"available","progress":null,"reason":null,"version":"1.0.0"})j"},
      // No size or a size of 0: megabytes, one decimal in the progress, whole in the line.
      {st::Downloading{"1.0.0", 12345678, std::nullopt},
       R"j({"line":"downloading v1.0.0… 12 MB","phase":"downloading","progress":"12.3 MB","reason":null,"version":"1.0.0"})j"},
      {st::Downloading{"1.0.0", 12345678, 0},
       R"j({"line":"downloading v1.0.0… 12 MB","phase":"downloading","progress":"12.3 MB","reason":null,"version":"1.0.0"})j"},
      {st::Downloading{"1.0.0", 1500000, 3000000},
       R"j({"line":"downloading v1.0.0… 50%","phase":"downloading","progress":"1.5 / 3.0 MB","reason":null,"version":"1.0.0"})j"},
      // More than announced: the percentage stops at 100.
      {st::Downloading{"1.0.0", 5000000, 3000000},
       R"j({"line":"downloading v1.0.0… 100%","phase":"downloading","progress":"5.0 / 3.0 MB","reason":null,"version":"1.0.0"})j"},
      {st::Downloading{"1.0.0", 2999999, 3000000},
       R"j({"line":"downloading v1.0.0… 99%","phase":"downloading","progress":"3.0 / 3.0 MB","reason":null,"version":"1.0.0"})j"},
      {st::Ready{"1.0.0"}, R"j({"line":"v1.0.0 ready, restarting…","phase":"ready","progress":null,"reason":null,"version":"1.0.0"})j"},
      {st::CheckFailed{"x"}, R"j({"line":"update check failed — x","phase":"check_failed","progress":null,"reason":"x","version":null})j"},
      {st::InstallFailed{"install: y"}, R"j({"line":"update failed — this version keeps running (install: y)","phase":"install_failed","progress":null,"reason":"install: y","version":null})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(boost::json::serialize(view(c.status)), c.json);
}

TEST(UpdaterReasons, ShortReasonCountsCharactersNotBytes) {
  std::string accents;
  // Each of these characters takes two bytes in UTF-8, so the input is 400 bytes long and a cut by
  // bytes would give a different size.
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  EXPECT_EQ(short_reason(accents).size(), 320u);  // 160 two-byte characters
  EXPECT_EQ(short_reason(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(short_reason(std::string(161, 'a')), std::string(160, 'a'));
  // The 160th character is the first three-byte euro sign. It must survive whole, giving 162
  // bytes, while the second one is dropped.
  EXPECT_EQ(short_reason(std::string(159, 'a') + "\u20ac\u20ac"), std::string(159, 'a') + "\u20ac");
  EXPECT_EQ(short_reason(""), "");

  EXPECT_EQ(DownloadFailure::make<DownloadFailure::Kind::Failed>("boom").to_string(),
            "download: boom");
  EXPECT_EQ(DownloadFailure::make<DownloadFailure::Kind::Timeout>().to_string(),
            "download timeout");
  // The text names the fixed cap, 536870912 / 1048576 = 512, and not the 123 bytes received.
  EXPECT_EQ(cap_exceeded(123).to_string(), "download exceeded the 512 MiB cap");
}

// The value is matched as an exact text: no trimming, no reading as a number or a boolean. An
// unset variable, passed as null, leaves updates on.
TEST(UpdaterSwitch, OnlyExactlyOneSwitchesUpdatesOff) {
  EXPECT_TRUE(switched_off("1"));
  for (const char* v : {"0", "true", " 1", "1 ", "", "11"}) EXPECT_FALSE(switched_off(v)) << v;
  EXPECT_FALSE(switched_off(nullptr));
}

TEST(UpdaterProgress, CapBoundaryAndSteps) {
  {
    ProgressGate gate;
    // The cap is inclusive: a download of exactly kSizeCap bytes is still allowed, and one byte
    // more is over.
    EXPECT_FALSE(gate.on_piece(kSizeCap, std::nullopt).over_cap);
    EXPECT_TRUE(gate.on_piece(kSizeCap + 1, std::nullopt).over_cap);
    EXPECT_FALSE(gate.on_piece(kSizeCap + 1, std::nullopt).progress.has_value());
  }
  // With no usable size: the first piece, then once per 8 MiB.
  for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    ProgressGate gate;
    std::vector<std::uint64_t> sent;
    // The last count is 25165000, just short of 3 * 8388608 = 25165824, so only steps 0, 1 and 2
    // are reached. They are first met at 1000, 8389000 and 16778000.
    for (std::uint64_t n = 1000; n <= 3 * kProgressStep; n += 1000) {
      if (auto p = gate.on_piece(n, total).progress) sent.push_back(p->downloaded);
    }
    // Stops the test here on a wrong count, because the next lines index into `sent`.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], 1000u);
    EXPECT_EQ(sent[1] / kProgressStep, 1u);
    EXPECT_EQ(sent[2] / kProgressStep, 2u);
  }
  // With a size: once per whole percent, 101 messages from the first piece to the end.
  ProgressGate gate;
  int sent = 0;
  // Ten thousand pieces of 100 bytes. The first one is at 0 percent and already reports, then 1
  // percent is due at 10000 bytes and so on up to 100, which makes 101.
  for (std::uint64_t n = 100; n <= 1000000; n += 100) sent += gate.on_piece(n, 1000000).progress ? 1 : 0;
  EXPECT_EQ(sent, 101);
}

TEST(UpdaterVersions, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    // The expected sign: 1 when `a` is the later version, -1 when it is the earlier, 0 when
    // neither comes first.
    int order;
  } cases[] = {
      {"0.2.43", "0.2.42", 1},       {"0.10.0", "0.9.9", 1},        {"1.0.0", "1.0.0", 0},
      {"1.0.0-alpha", "1.0.0", -1},  {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"1.0.0+build.5", "1.0.0", 0}, {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int got = compare_versions(*a, *b);
    // Reduces the result to its sign, so the test does not depend on the size of the number
    // returned.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, which catches a rule applied to one side only.
    const int back = compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace corvane_desktop::updater
