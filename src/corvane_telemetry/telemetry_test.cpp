/*
 * Exercises the telemetry log from line text to file. Small helpers make a scratch directory, read
 * a file back and split it into lines; the tests then send events through a Telemetry whose sink
 * is an in-memory ring, a file or a local test class, and examine what arrives. Exact comparisons
 * use format_line with a fixed second, while lines from log carry a timestamp of their own and are
 * parsed or compared past it. The last tests put several threads and two processes on one file and
 * check that each line stays whole.
 */
#include "corvane_telemetry/telemetry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace corvane_telemetry {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test. Tests declare it before their sinks, so it is destroyed
// after them and takes the log files with it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a mutable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "corvane-telemetry-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the text between newlines, so "a\nb\n" gives two entries and empty text gives none. A
// tail without its newline is reported as a failure but not returned, which is how a half-written
// last line shows up.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, s.size()) << "text after the last newline";
  return out;
}

TEST(TimeText, CivilDates) {
  // Negative seconds are clamped to the epoch. The other rows sit on calendar edges: the leap day
  // of 2000, the second before and after the end of 29 February 2024, and the last second that a
  // four-digit year can hold.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {-86400 * 400, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {1709251200, "2024-03-01T00:00:00Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(utc_second_text(secs), text) << secs;
}

TEST(Telemetry, LineShape) {
  auto [tel, ring] = Telemetry::memory();
  // With no fields the object closes right after the event, without a trailing comma.
  EXPECT_EQ(tel->format_line(0, Level::Info, "node.start", {}),
            R"({"ts":"1970-01-01T00:00:00Z","level":"info","event":"node.start"})");

  const std::vector<std::pair<Level, std::string>> levels = {{Level::Debug, "debug"},
                                                             {Level::Info, "info"},
                                                             {Level::Warn, "warn"},
                                                             {Level::Error, "error"}};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Pins the numeric values 0 to 3 as well as the words, so reordering the enumerators fails
    // here.
    EXPECT_EQ(static_cast<std::size_t>(levels[i].first), i);
    EXPECT_EQ(level_word(levels[i].first), levels[i].second);
  }

  // Fields keep their order; duplicates and reserved names are written as given; the key keeps
  // its capital letter while the value is redacted under the lower-cased name.
  const std::vector<Field> fields = {
      {"Prompt", "twelve chars"}, {"peer", "p1"}, {"peer", "p2"}, {"ts", "x"}};
  EXPECT_EQ(tel->format_line(1709251199, Level::Warn, "serving.refused", fields),
            R"({"ts":"2024-02-29T23:59:59Z","level":"warn","event":"serving.refused",)"
            R"("Prompt":"[REDACTED:prompt len=12]","peer":"p1","peer":"p2","ts":"x"})");
}

TEST(Telemetry, EscapingKeepsOneLineAndReadsBack) {
  auto [tel, ring] = Telemetry::memory();
  // The value mixes what JSON must escape (quotes, a backslash, newline, tab, byte 0x01) with a
  // two-byte character that must pass unescaped.
  const std::string value = "say \"hi\"\\ then\nnew line\ttab\x01 caf\xC3\xA9";
  tel->log(Level::Error, "odd\"event", {{"k\"ey", value}, {"bad", "x\xFFy"}});
  const auto lines = ring->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The loop variable is unsigned because the bytes of the two-byte character would be negative in
  // a signed char and fail the comparison.
  for (unsigned char c : line) EXPECT_GE(c, 0x20) << "raw control character in the line";
  EXPECT_NE(line.find(R"("event":"odd\"event")"), std::string::npos) << line;
  EXPECT_NE(line.find("caf\xC3\xA9"), std::string::npos) << "non-ASCII is written as UTF-8";

  // Parsing undoes the escapes, so these comparisons are against the original strings. Only the
  // malformed byte differs, since it was replaced before writing.
  const boost::json::object obj = boost::json::parse(line).as_object();
  EXPECT_EQ(obj.at("level").as_string(), "error");
  EXPECT_EQ(obj.at("event").as_string(), "odd\"event");
  EXPECT_EQ(obj.at("k\"ey").as_string(), value);
  EXPECT_EQ(obj.at("bad").as_string(), "x\xEF\xBF\xBDy") << "malformed UTF-8 becomes U+FFFD";
  EXPECT_TRUE(std::regex_match(std::string(obj.at("ts").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(Telemetry, OwnedFieldsAndEveryValueRedacted) {
  auto [tel, ring] = Telemetry::memory();
  // Pairs of std::string passed as a span, in place of a braced list of Field. The first two
  // values are caught by their content, because their keys are not sensitive; the third is caught
  // by its key, and "secret!" has 7 characters.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"header", "Bearer abcdefgh12"}, {"ids", "[1,2]"}, {"api_key", "secret!"}};
  tel->log(Level::Info, "hub.request", std::span(fields));
  const auto lines = ring->lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto obj = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(obj.at("header").as_string(), "[REDACTED:BEARER]");
  EXPECT_EQ(obj.at("ids").as_string(), "[REDACTED:TOKEN_ARRAY]");
  EXPECT_EQ(obj.at("api_key").as_string(), "[REDACTED:api_key len=7]");
  EXPECT_EQ(lines[0].find("secret!"), std::string::npos);
}

// Keeps every line it is handed; the first one it gets makes it log a line of its own from
// inside write_line, before it copies the line it was handed.
class ReentrantSink final : public Sink {
 public:
  const Telemetry* telemetry = nullptr;
  std::vector<std::string> lines;
  void write_line(std::string_view line) noexcept override {
    // The copy is taken before the nested log call. If that call reused the buffer behind `line`,
    // the comparison below would see different bytes and store the marker text.
    const std::string before(line);
    if (!inner_done_) {
      // Set before logging, because the nested call enters write_line again and would otherwise
      // recurse without end. The inner line is therefore stored ahead of the outer one.
      inner_done_ = true;
      telemetry->log(Level::Debug, "inner", {{"k", "v"}});
    }
    lines.push_back(before == line ? before : "(changed under the sink)");
  }

 private:
  bool inner_done_ = false;
};

// log builds lines in buffers it keeps between calls: each line must be exactly what
// format_line gives, whatever the line before it held and whichever rule rewrote a value next
// to one that is written as given.
TEST(Telemetry, LinesFromReusedBuffersAreExact) {
  auto [tel, ring] = Telemetry::memory();
  // Values on both sides of 256 characters, plus one of exactly 256. The run of 'a' consists of
  // hex digits and is replaced by the hex marker, unlike the runs of 'x' and 'y'.
  const std::string hex(300, 'a'), text(300, 'x'), bad = text + "\xFF", full(256, 'y');
  // Long and heavily rewritten events come before short and empty ones, so leftovers from an
  // earlier line would show in a later one. Keys are unique within an event, which lets the parsed
  // object be looked up by key below.
  const std::vector<std::vector<Field>> events = {
      {{"token", "abc"},
       {"peer", "p"},
       {"note", text},
       {"ids", " [1, 2] "},
       {"h", hex},
       {"x", "caf\xC3\xA9 sk-abcdefgh12 end"},
       {"y", "plain"}},
      {{"a", "b"}},
      {},
      {{"note", bad}, {"Password", "\xC3\xA9t\xC3\xA9"}, {"k\x01", "\"q\""}},
      {{"note", full}, {"ids", "[]"}},
  };
  for (const auto& fields : events) tel->log(Level::Warn, "ev", std::span(fields));
  const auto lines = ring->lines();
  ASSERT_EQ(lines.size(), events.size());
  // Length of the opening up to the timestamp's closing quote. The timestamp has a fixed width, so
  // the same offset skips the current time in the logged line and second 0 in the expected one.
  const std::size_t ts_end = std::string_view(R"({"ts":"1970-01-01T00:00:00Z")").size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string want = tel->format_line(0, Level::Warn, "ev", events[i]);
    EXPECT_EQ(lines[i].substr(ts_end), want.substr(ts_end)) << i;
    const auto obj = boost::json::parse(lines[i]).as_object();
    for (const auto& [k, v] : events[i]) {
      // Checks the value a second way: what a JSON reader gets back must equal the redactor's
      // direct answer for that field.
      EXPECT_EQ(obj.at(std::string(k)).as_string(), tel->redactor().redact_field(k, v)) << k;
    }
  }
  EXPECT_EQ(lines[0].find("abc"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("h":"[REDACTED:HEXBLOB]")"), std::string::npos);
  EXPECT_NE(lines[0].find("\"x\":\"caf\xC3\xA9 [REDACTED:API_KEY] end\""), std::string::npos)
      << lines[0];

  // A sink that logs from inside write_line: both lines whole, the outer one unchanged.
  auto sink = std::make_unique<ReentrantSink>();
  // Ownership moves into the Telemetry on the next line, so a plain pointer is kept for inspecting
  // the sink while `outer` is alive.
  ReentrantSink* seen = sink.get();
  const auto outer = Telemetry::with_sink(std::move(sink));
  // The sink has to exist before its Telemetry does, so the back pointer is filled in afterwards,
  // and before the first log call that uses it.
  seen->telemetry = outer.get();
  outer->log(Level::Info, "outer", {{"long", text}});
  outer->log(Level::Info, "after", {});
  // Two log calls give three lines: "inner" from inside the sink, then "outer", then "after".
  ASSERT_EQ(seen->lines.size(), 3u);
  EXPECT_NE(seen->lines[0].find(R"("event":"inner","k":"v"})"), std::string::npos);
  EXPECT_NE(seen->lines[1].find(R"("event":"outer","long":")" + text.substr(0, 256)),
            std::string::npos)
      << seen->lines[1];
  EXPECT_TRUE(seen->lines[2].ends_with(R"("event":"after"})"));
}

TEST(MemSink, KeepsTheLast1024Lines) {
  // Exactly full, one line over, and several times over.
  for (const int total : {1024, 1025, 3000}) {
    auto [tel, ring] = Telemetry::memory();
    for (int i = 1; i <= total; ++i) tel->log(Level::Debug, "n", {{"i", std::to_string(i)}});
    const auto lines = ring->lines();
    ASSERT_EQ(lines.size(), 1024u);
    // Number of the oldest line kept: 1 for a total of 1024, 2 for 1025 and 1977 for 3000. The
    // loop then expects consecutive numbers, oldest first.
    const int first = total - 1023;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto obj = boost::json::parse(lines[k]).as_object();
      ASSERT_EQ(obj.at("i").as_string(), std::to_string(first + static_cast<int>(k)));
    }
  }
}

TEST(Metrics, CountersAndObservations) {
  auto [tel, ring] = Telemetry::memory();
  Metrics& m = tel->metrics();
  m.observe_ms("net.rtt.p50", 10.5);
  m.observe_ms("net.rtt.p50", 4.5);
  m.incr("node.starts");
  // An observation holds the count and the sum: two samples, 10.5 + 4.5 = 15.
  EXPECT_EQ(m.observation("net.rtt.p50"), (Observation{2, 15.0}));
  EXPECT_EQ(m.counter("node.starts"), 1u);
  // A name that was never counted gives no value, which differs from a count of zero.
  EXPECT_EQ(m.counter("never"), std::nullopt);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        m.incr("node.starts");
        m.observe_ms("net.completion.total", 1.0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // One increment from before the threads plus 4 × 1000. The sum below can be compared exactly
  // because adding 1.0 this many times loses nothing in a double.
  EXPECT_EQ(m.counter("node.starts"), 4001u);
  EXPECT_EQ(m.observation("net.completion.total"), (Observation{4000, 4000.0}));
}

TEST(FileSink, NodeLogFileAndDirectoryAreCreated) {
  TempDir dir;
  // Neither "data" nor "logs" exists yet, so opening must create both levels.
  auto sink = FileSink::open_node_log(dir.path() / "data");
  ASSERT_TRUE(sink.has_value()) << sink.error().to_string();
  auto tel = Telemetry::with_sink(std::move(*sink));
  tel->log(Level::Info, "identity.created", {});
  const fs::path file = dir.path() / "data" / "logs" / "node.jsonl";
  const std::string text = read_all(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The first newline is also the last byte, so the file holds exactly one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_TRUE(text.ends_with(R"(,"event":"identity.created"})"
                             "\n"))
      << text;

  // The file is appended to, not truncated, when opened again.
  auto again = FileSink::open_node_log(dir.path() / "data");
  ASSERT_TRUE(again.has_value());
  // The second Telemetry is a temporary that lives for this statement only, while the first still
  // has the file open.
  Telemetry::with_sink(std::move(*again))->log(Level::Info, "second", {});
  EXPECT_EQ(split_lines(read_all(file)).size(), 2u);
}

TEST(FileSink, LogsPathThatIsAFileFailsToOpen) {
  TempDir dir;
  // The stream is a temporary, so the file is written and closed before the sink tries to use
  // "logs" as a directory.
  std::ofstream(dir.path() / "logs") << "not a directory";
  const auto sink = FileSink::open_node_log(dir.path());
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().to_string().find("logs"), std::string::npos);
}

TEST(FileSink, FailedWritesAreIgnoredAndLaterLinesStillAttempted) {
  TempDir dir;
  const fs::path file = dir.path() / "node.jsonl";
  const int sink_fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A second descriptor for the same open file, kept so that the real file can be put back after
  // the swap.
  const int real = ::dup(sink_fd);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(sink_fd >= 0 && real >= 0 && full >= 0);
  auto tel = Telemetry::with_sink(std::make_unique<FileSink>(sink_fd));
  tel->log(Level::Info, "first", {});
  // Swap the file behind the sink's descriptor: every write now fails with ENOSPC.
  ASSERT_GE(::dup3(full, sink_fd, O_CLOEXEC), 0);
  tel->log(Level::Info, "lost", {{"why", "disk full"}});  // must simply return
  // The descriptor number the sink holds never changes; only what it refers to does. The sink gets
  // no sign that writing works again, so it must simply try on the next line.
  ASSERT_GE(::dup3(real, sink_fd, O_CLOEXEC), 0);
  tel->log(Level::Info, "third", {});
  ::close(real);
  ::close(full);

  const auto lines = split_lines(read_all(file));
  // "lost" leaves neither a line nor a fragment, as split_lines would report a tail without its
  // newline.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"first\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"third\""), std::string::npos);
}

// Every line in the file is whole: it parses, and each writer's sequence arrives complete.
void expect_whole_lines(const fs::path& file, const std::set<std::string>& writers,
                        int per_writer) {
  const auto lines = split_lines(read_all(file));
  ASSERT_EQ(lines.size(), writers.size() * static_cast<std::size_t>(per_writer));
  // The next number expected from each writer, starting at 0. Lines of different writers may mix
  // in any order, but within one writer the numbers must rise by one.
  std::map<std::string, int> next;
  for (const std::string& line : lines) {
    const auto obj = boost::json::parse(line).as_object();
    const std::string w(obj.at("w").as_string());
    ASSERT_TRUE(writers.contains(w)) << line;
    EXPECT_EQ(obj.at("i").as_string(), std::to_string(next[w]++));
    EXPECT_EQ(obj.at("pad").as_string().size(), 200u);
  }
}

TEST(FileSink, TwoSinksAndManyThreadsOnOneFileNeverInterleave) {
  TempDir dir;
  const fs::path file = dir.path() / "node.jsonl";
  auto a = FileSink::open(file);
  auto b = FileSink::open(file);
  ASSERT_TRUE(a && b);
  auto desktop = Telemetry::with_sink(std::move(*a));
  auto node = Telemetry::with_sink(std::move(*b));
  // Neither 'q' here nor 'p' in the process test is a hex digit, and 200 characters stay below the
  // point where values are cut, so the pad arrives unchanged.
  const std::string pad(200, 'q');
  constexpr int kPer = 400;
  std::vector<std::thread> threads;
  std::set<std::string> writers;
  for (int t = 0; t < 6; ++t) {
    const std::string w = fmt::format("t{}", t);
    writers.insert(w);
    // Even-numbered threads share one sink and odd ones the other, which covers contention within
    // a sink and between two sinks on the same file.
    const auto& tel = (t % 2 == 0) ? desktop : node;
    // `tel` refers to `desktop` or `node`, which outlive the joined threads. `w` ends with each
    // turn of the loop and has to be copied.
    threads.emplace_back([&tel, w, &pad] {
      for (int i = 0; i < kPer; ++i) {
        tel->log(Level::Info, "load", {{"w", w}, {"i", std::to_string(i)}, {"pad", pad}});
      }
    });
  }
  for (auto& th : threads) th.join();
  expect_whole_lines(file, writers, kPer);
}

TEST(FileSink, TwoProcessesOnOneFileNeverInterleave) {
  TempDir dir;
  const fs::path file = dir.path() / "node.jsonl";
  const std::string pad(200, 'p');
  constexpr int kPer = 500;
  // Opens its own sink when called, after the fork, so the two processes do not share an open
  // file.
  const auto run = [&](const std::string& w) {
    auto sink = FileSink::open(file);
    if (!sink) return false;
    auto tel = Telemetry::with_sink(std::move(*sink));
    for (int i = 0; i < kPer; ++i) {
      tel->log(Level::Info, "load", {{"w", w}, {"i", std::to_string(i)}, {"pad", pad}});
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and the test framework's shutdown. A normal return would let the
  // child's TempDir delete the directory while the parent is still writing.
  if (child == 0) _exit(run("child") ? 0 : 1);
  ASSERT_TRUE(run("parent"));
  int status = 0;
  // The child must have finished before the file is read, or its lines could still be missing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_whole_lines(file, {"child", "parent"}, kPer);
}

}  // namespace
}  // namespace corvane_telemetry
