// Peer message write + read per second, against Boost.JSON's own parse + serialize of the same
// bytes measured in the same run: an `inference_request` carrying a 30 KiB prompt, and a
// `token_delta`.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <string>

#include "bench/common/benchmark_init.hpp"
#include "bench/common/recording_reporter.hpp"
#include "corvane_transport/message.hpp"

namespace {

namespace m = corvane_transport::message;

// Prompt text the way a chat client sends it: prose with newlines, quotes and some non-ASCII,
// so the string escaper and the UTF-8 check both have work to do.
std::string prompt_of(std::size_t bytes) {
  // The multi-byte characters are spelled as UTF-8 bytes in hex, so the text does not depend on
  // the encoding of this source.
  static constexpr std::string_view kLine =
      "The \"quick\" brown fox jumps over the lazy dog; caf\xc3\xa9 na\xc3\xafve "
      "r\xc3\xa9sum\xc3\xa9"
      " \xe2\x80\x94 tab\there.\n";
  std::string out;
  while (out.size() + kLine.size() <= bytes) out += kLine;
  // The loop stops when another whole line would not fit, so the difference cannot wrap. Padding
  // with plain letters gives exactly the requested size and never cuts a multi-byte character in
  // half.
  out.append(bytes - out.size(), 'x');
  return out;
}

m::WireMessage inference_request() {
  m::InferenceRequest r;
  r.request_id = "req-0123456789abcdef";
  r.profile_id = "general-chat";
  r.capability_token = "cap.eyJhbGciOiJFZERTQSJ9.c2lnbmF0dXJlLWJ5dGVzLWhlcmU";
  // The prompt is 30720 bytes before escaping; quotes, newlines and tabs make it longer in the
  // serialized text.
  r.messages = {{"system", "You are a helpful assistant."}, {"user", prompt_of(30 * 1024)}};
  r.sampling = m::Sampling{0.7, 0.95, 40, 1234567};
  r.max_tokens = 512;
  r.deadline_ms = 60000;
  r.stream = true;
  return m::WireMessage{r};
}

m::WireMessage token_delta() {
  return m::WireMessage{m::TokenDelta{"req-0123456789abcdef", " hello", 42}};
}

// Ends the process on failure, since without the text there is nothing to measure or compare.
std::string text_of(const m::WireMessage& msg) {
  std::string out;
  if (!msg.serialize(out)) {
    fmt::print(stderr, "serialize failed\n");
    std::exit(1);
  }
  return out;
}

// One item is a write followed by a read of what was just written. The text made before the loop
// only supplies the byte count.
void codec(benchmark::State& state, const m::WireMessage& msg) {
  const std::string bytes = text_of(msg);
  std::string out;
  for (auto _ : state) {
    // Emptying one string declared outside the loop lets its storage be reused, so the timing is
    // not dominated by growing a new buffer each time.
    out.clear();
    if (!msg.serialize(out)) state.SkipWithError("serialize failed");
    auto back = m::WireMessage::read(out);
    if (!back) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
  // The message length counts once per iteration, although the bytes are both written and read.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// The baseline goes the other way round, parse and then serialize, starting from the text that
// WireMessage wrote, so both benchmarks handle the same content.
void boost_json(benchmark::State& state, const m::WireMessage& msg) {
  const std::string bytes = text_of(msg);
  for (auto _ : state) {
    auto v = boost::json::parse(bytes);
    auto text = boost::json::serialize(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

struct Case {
  const char* name;
  m::WireMessage msg;
};

}  // namespace

int main(int argc, char** argv) {
  // Static storage matters: the registered lambdas hold references to these elements and run only
  // after the registering loop has ended.
  static const Case kCases[] = {{"inference_request_30KiB", inference_request()},
                                {"token_delta", token_delta()}};
  for (const auto& c : kCases) {
    // A fast reader that reads wrongly is no result.
    if (auto back = m::WireMessage::read(text_of(c.msg)); !back || *back != c.msg) {
      fmt::print(stderr, "{}: the message does not read back as written\n", c.name);
      return 1;
    }
    benchmark::RegisterBenchmark(fmt::format("{}/boost_json", c.name).c_str(),
                                 [&c](benchmark::State& s) { boost_json(s, c.msg); });
    // Both names are built again after the run to look up the times, so a change here must be made
    // there too.
    benchmark::RegisterBenchmark(fmt::format("{}/wire_message", c.name).c_str(),
                                 [&c](benchmark::State& s) { codec(s, c.msg); });
  }
  bench::initialize_benchmarks(argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const auto& c : kCases) {
    const auto base = reporter.time_of(fmt::format("{}/boost_json", c.name));
    const auto ours = reporter.time_of(fmt::format("{}/wire_message", c.name));
    // A ratio needs both times; a case with only one of them is left out of the report.
    if (!base || !ours) continue;
    // Times are taken as nanoseconds per message: 30000 against 20000 gives 33333 and 50000 msg/s
    // and a ratio of 1.50, which is ok. A SLOW case is only printed and does not change the exit
    // status.
    const double ratio = *ours / *base;
    fmt::print(
        "wire {}: {} bytes; WireMessage write+read {:.0f} msg/s, Boost.JSON parse+serialize "
        "{:.0f} msg/s; ratio {:.2f} (target <= 2.00) {}\n",
        c.name, text_of(c.msg).size(), 1e9 / *ours, 1e9 / *base, ratio,
        ratio <= 2.0 ? "ok" : "SLOW");
  }
  return 0;
}
