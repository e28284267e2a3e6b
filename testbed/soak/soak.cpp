#include "testbed/soak/soak.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane_eligibility/receipt_v2.hpp"
#include "corvane_identity/installation.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "testbed/network/network.hpp"

namespace testbed::soak {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds, generous: the soak must hold on a loaded machine.
constexpr auto kStartBound = 240s;        // a node up and serving, model download included
constexpr auto kRequestDeadline = 150s;   // an answer or a clean error, or it hung
constexpr auto kRecoverBound = 240s;      // every gateway answering again after a fault
constexpr auto kReservationBound = 240s;  // every node reserved again after the relay returns
constexpr auto kExitBound = 60s;          // a killed or stopped process gone
// Also the number of served nodes, one per hosting node, and the number of reservations the relay
// must report before the faults begin and after each of its restarts.
constexpr std::uint32_t kHostingNodes = 3;

// Set by the signal handler and polled by wait_line, the requesters, settle and the fault loop.
// wait_exit does not look at it, so processes are still waited for while the run shuts down.
std::atomic<bool> g_interrupted{false};

// Flushed line by line, so the narration is up to date even when the output goes to a file or a
// pipe.
void say(std::string_view line) {
  fmt::print("soak: {}\n", line);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string read_file(const fs::path& p) {
  // A /proc file whose process ends between the open and the read fails the read (ESRCH), which
  // the stream reports by throwing: for the soak that is a process already gone, an empty read.
  try {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

std::string file_hash(const fs::path& p) {
  std::error_code ec;
  // "missing" can equal no hex digest, so a file that has gone compares as changed.
  if (!fs::is_regular_file(p, ec)) return "missing";
  return platform::codec::hex_encode(platform::crypto::sha256(read_file(p)));
}

// ---------------------------------------------------------------------------------------------
// A blocking HTTP/1.1 exchange on loopback with a deadline; the whole reply is kept, so a reply
// cut short is told from a complete one.

struct HttpReply {
  // Set once the TCP connection stands. ask uses it to tell a request cut by a kill from one that
  // found its gateway already down.
  bool connected = false;
  bool timed_out = false;
  bool framed = false;  // the message ended where its framing says, not at a cut
  int status = 0;
  std::string body;
  std::string error;
};

// Undoes chunked transfer coding. `complete` turns true only at the zero-size chunk, so a reply
// cut anywhere before it keeps its partial text but counts as unfinished. With
// "5\r\nhello\r\n0\r\n" the first size is 5, "hello" is taken, `at` moves from 3 to 10, and the 0
// found there ends it as complete.
std::string dechunk(std::string_view raw, bool& complete) {
  std::string out;
  complete = false;
  std::size_t at = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", at);
    if (eol == std::string_view::npos) return out;
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(raw.data() + at, raw.data() + eol, size, 16);
    if (ec != std::errc()) return out;
    (void)end;
    at = eol + 2;
    if (size == 0) {
      complete = true;
      return out;
    }
    // The chunk and its closing CRLF must both be there; otherwise what did arrive is kept and the
    // reply stays incomplete.
    if (raw.size() < at + size + 2) {
      out.append(raw.substr(at, std::min(size, raw.size() - at)));
      return out;
    }
    out.append(raw.substr(at, size));
    at += size + 2;
  }
}

// One request on a fresh connection, with `limit` covering connect, send and receive together.
// Failures come back in the reply: `timed_out` for the deadline, `error` for the rest.
// `extra_headers` is spliced into the head as it stands, so it must be empty or whole lines, each
// ending in CRLF. "Connection: close" is what lets the read loop take the server's close as the
// end.
HttpReply http_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                        std::string_view body, std::string_view extra_headers,
                        Clock::duration limit) {
  HttpReply r;
  const auto deadline = Clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = std::strerror(errno);
    return r;
  }
  // Closes the socket on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Clamped at zero, because poll takes a negative timeout as "wait for ever".
  auto left_ms = [&] {
    return int(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  // True when poll reports anything, errors and hang-ups included; the send or recv that follows
  // then yields the actual error. False means the deadline passed, with `timed_out` set, or that
  // poll itself failed. Waits are cut into slices of at most a second.
  auto wait_for = [&](short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      const int n = ::poll(&p, 1, std::min(left_ms(), 1000));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
      if (left_ms() == 0) {
        r.timed_out = true;
        return false;
      }
    }
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) {
      r.error = std::strerror(errno);
      return r;
    }
    // A non-blocking connect becomes writable when it is decided either way, so SO_ERROR has to be
    // read to learn whether it succeeded.
    if (!wait_for(POLLOUT)) return r;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      r.error = std::strerror(err);
      return r;
    }
  }
  r.connected = true;
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      method, path, port, extra_headers, body.size());
  request += body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a gateway that was just killed into an EPIPE error; without it
    // SIGPIPE would end the whole soak.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(POLLOUT)) return r;
      continue;
    }
    r.error = std::strerror(errno);
    return r;
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, std::size_t(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(POLLIN)) {
        if (!r.timed_out) r.error = "poll failed";
        break;
      }
      continue;
    }
    r.error = std::strerror(errno);
    break;
  }
  // A receive error or timeout does not return before this point: whatever arrived is still
  // parsed, so a cut reply keeps its status and partial body for the failure report.
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (r.error.empty() && !r.timed_out) r.error = "no complete head";
    return r;
  }
  const std::string head = raw.substr(0, head_end);
  if (head.size() > 12 && head.starts_with("HTTP/1.")) {
    // In "HTTP/1.1 200 OK" the status is characters 9 to 11. If no number is read there, status
    // stays 0 and the reply cannot pass for a 200.
    std::from_chars(head.data() + 9, head.data() + 12, r.status);
  }
  // Header names are case-insensitive, so the search runs on a lowered copy.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  std::string_view rest = std::string_view(raw).substr(head_end + 4);
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    r.body = dechunk(rest, r.framed);
  } else if (auto cl = lower.find("content-length:"); cl != std::string::npos) {
    std::size_t length = 0;
    // "content-length:" is 15 characters; the number starts after it and any spaces. With a length
    // of 100 and only 60 bytes received, the body is those 60 and `framed` is false.
    auto at = cl + 15;
    while (at < lower.size() && lower[at] == ' ') ++at;
    std::from_chars(lower.data() + at, lower.data() + lower.size(), length);
    r.body = std::string(rest.substr(0, std::min(length, rest.size())));
    r.framed = rest.size() >= length;
  } else {
    // With neither header the server's close marks the end, so the reply counts as whole only if
    // reading stopped without an error or a timeout.
    r.body = std::string(rest);
    r.framed = r.error.empty() && !r.timed_out;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// The processes of the network, each started again the same way after a kill.

enum class Up : int { down, starting, up, stopped };

// A child process and the recipe for starting it; the record stays while instances come and go.
// `generation` and `state` are atomic because requester and sampler threads read them while the
// main thread kills and restarts.
struct Proc {
  std::string name;
  std::vector<std::string> argv;
  fs::path log;
  std::string ready;  // the log line that says it serves
  // -1 while there is no process; kill_proc puts it back after the exit, and kill_proc, tear_down
  // and the sampler skip such records.
  pid_t pid = -1;
  // The log is appended to across restarts, so this offset keeps wait_line from matching the ready
  // line of an earlier instance.
  std::size_t log_from = 0;  // where this instance's output starts
  // Raised by each kill_proc, so a value that changed during a request means the request's own
  // gateway was killed.
  std::atomic<int> generation{0};
  std::atomic<Up> state{Up::down};
  std::uint16_t gateway = 0;  // nodes only
  fs::path data_dir;          // nodes only
};

// waitpid(-1) may collect any child, not just the one somebody waits for, so each exit status goes
// into a map and ended looks the pid up there. A status stays in the map, and the same pid can be
// asked about repeatedly.
class Reaper {
 public:
  // Collects every ended child, ours or orphans handed to us, and remembers ours.
  void reap() {
    std::lock_guard lock(mutex_);
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      // 0 means that children exist but none has ended, -1 that there are none or the call failed;
      // either way this pass is over.
      if (pid <= 0) break;
      ended_[pid] = status;
    }
  }
  std::optional<int> ended(pid_t pid) {
    reap();
    std::lock_guard lock(mutex_);
    auto it = ended_.find(pid);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, int> ended_;
};

Reaper g_reaper;

// Forks and execs `p.argv` with both output streams appended to its log. True means only that the
// fork worked: a failed exec shows up later as a process that ended with 127 before its ready
// line. Linux ties the parent-death signal to the thread that forked, so this has to be called
// from a thread that lasts as long as the soak, which the main thread does.
bool start_proc(Proc& p) {
  std::error_code ec;
  p.log_from = fs::exists(p.log, ec) ? fs::file_size(p.log, ec) : 0;
  const int out = ::open(p.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return false;
  // Built before the fork: other threads are running, and a child forked from a threaded process
  // must not allocate, as another thread may have held the heap's lock.
  std::vector<char*> argv;
  for (auto& a : p.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Never outlives the soak, and a Ctrl-C at the terminal reaches only the soak.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the soak died before prctl took effect, no death signal would come; a changed parent pid
    // shows that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return false;
  p.pid = pid;
  p.state = Up::starting;
  return true;
}

// Waits for `text` in this instance's output; the line holding it, or nothing when the process
// ended or the bound passed.
std::optional<std::string> wait_line(Proc& p, std::string_view text, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until && !g_interrupted) {
    // The log is read anew on each round, every 200 ms, and only the part from `log_from` on is
    // searched.
    const std::string all = read_file(p.log);
    if (all.size() > p.log_from) {
      const std::string_view mine = std::string_view(all).substr(p.log_from);
      if (auto at = mine.find(text); at != std::string_view::npos) {
        // Cuts out the line around the match. In "a\nrelay: /x\n" the match is at 2, the newlines
        // at 1 and 11, so 11 - 1 - 1 = 9 characters from 2 give "relay: /x". On the very first
        // line `begin` is npos, and the unsigned subtraction wraps to exactly `end`, which is the
        // right length.
        const auto end = mine.find('\n', at);
        const auto begin = mine.rfind('\n', at);
        return std::string(
            mine.substr(begin == std::string_view::npos ? 0 : begin + 1,
                        end == std::string_view::npos ? std::string_view::npos : end - begin - 1));
      }
    }
    if (g_reaper.ended(p.pid)) return std::nullopt;
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

bool wait_exit(Proc& p, Clock::duration bound) {
  const auto until = Clock::now() + bound;
  while (Clock::now() < until) {
    if (g_reaper.ended(p.pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Ends the process and waits until it has been collected, so callers may open its files
// afterwards. The generation rises and the state turns to down before the signal goes out: a
// request cut by the kill then finds the new generation when it compares. SIGTERM gets kExitBound
// to work before SIGKILL follows.
void kill_proc(Proc& p, int sig) {
  if (p.pid <= 0) return;
  p.generation++;
  p.state = Up::down;
  ::kill(p.pid, sig);
  if (sig == SIGTERM && !wait_exit(p, kExitBound)) ::kill(p.pid, SIGKILL);
  wait_exit(p, kExitBound);
  p.pid = -1;
}

// Binds to port 0 so that the kernel picks a free port, then reads it back. `type` matters because
// UDP and TCP ports are separate: the relay asks with SOCK_DGRAM, the gateways with SOCK_STREAM.
std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// ---------------------------------------------------------------------------------------------
// What the run counts and the promises it checks.

struct Invariant {
  std::string name;
  std::uint64_t checked = 0;
  std::uint64_t failed = 0;
};

// The run's bookkeeping, shared by the requester threads and the main thread, hence the mutex
// around each change. `failed_` is atomic so that the fault loop can read it without the lock.
class Ledger {
 public:
  Ledger(std::uint64_t seed) : seed_(seed) {}
  // Returns the index by which pass, fail and check name the invariant. Entries are not removed,
  // so it stays valid for the whole run.
  std::size_t add(std::string name) {
    std::lock_guard lock(mutex_);
    invariants_.push_back({std::move(name)});
    return invariants_.size() - 1;
  }
  void pass(std::size_t i, std::uint64_t n = 1) {
    std::lock_guard lock(mutex_);
    invariants_[i].checked += n;
  }
  void fail(std::size_t i, std::string_view detail) {
    std::lock_guard lock(mutex_);
    // Ctrl-C cuts every wait short; what that makes look late is not the network's fault.
    if (g_interrupted) {
      fmt::print("soak: not counted, cut short by the interrupt: {}: {}\n", invariants_[i].name,
                 detail);
      std::fflush(stdout);
      return;
    }
    // A failure is counted as a check too, so the printed failures are a part of the checks. The
    // first one also ends the schedule, as the fault loop looks at failed() before each new step.
    invariants_[i].checked++;
    invariants_[i].failed++;
    fmt::print("soak: INVARIANT FAILED: {} (seed {}, step {} {}): {}\n", invariants_[i].name, seed_,
               step_, step_kind_, detail);
    std::fflush(stdout);
    failed_ = true;
  }
  void check(std::size_t i, bool ok, std::string_view detail) {
    if (ok)
      pass(i);
    else
      fail(i, detail);
  }
  void count(const std::string& what) {
    std::lock_guard lock(mutex_);
    counts_[what]++;
  }
  // Names the step that failure lines report. A request that fails on a requester thread is
  // reported under the step current at that moment, which may be later than the one in which it
  // was sent.
  void step(std::uint64_t n, std::string kind) {
    std::lock_guard lock(mutex_);
    step_ = n;
    step_kind_ = std::move(kind);
  }
  void figure(const std::string& what, std::string value) {
    std::lock_guard lock(mutex_);
    figures_[what] = std::move(value);
  }
  bool failed() const { return failed_; }
  void print() {
    std::lock_guard lock(mutex_);
    fmt::print("soak: requests and outcomes:\n");
    for (const auto& [k, v] : counts_) fmt::print("  {:<48} {}\n", k, v);
    fmt::print("soak: figures:\n");
    for (const auto& [k, v] : figures_) fmt::print("  {:<48} {}\n", k, v);
    fmt::print("soak: invariants:\n");
    for (const auto& i : invariants_)
      fmt::print("  {:<4} {:<64} {} checked, {} failed\n", i.failed ? "FAIL" : "ok", i.name,
                 i.checked, i.failed);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  std::uint64_t seed_;
  std::uint64_t step_ = 0;
  std::string step_kind_ = "setup";
  std::vector<Invariant> invariants_;
  std::map<std::string, std::uint64_t> counts_;
  std::map<std::string, std::string> figures_;
  std::atomic<bool> failed_{false};
};

// ---------------------------------------------------------------------------------------------
// Requests and their answers.

constexpr std::string_view kPrompts[] = {
    "hello",
    "Tell me a story about a lighthouse.",
    "What is two plus two?",
    "List three colours.",
    "Why is the sky blue?",
    "Say something in French.",
};
// Six prompts with two limits each make 12 combinations, and bring_up takes a reference answer for
// every one of them. A new entry in either table therefore costs two or six more requests at the
// start.
constexpr std::uint32_t kMaxTokens[] = {8, 24};

// `prompt` and `tokens` are indexes into kPrompts and kMaxTokens, not values: {1, 0, false} is the
// second prompt with at most 8 tokens, not streamed.
struct Ask {
  std::size_t prompt = 0;
  std::size_t tokens = 0;
  bool stream = false;
};

// Temperature 0 asks for the greedy answer, which is what makes answers from different nodes
// comparable with the reference.
std::string request_body(const std::string& profile, const Ask& a) {
  json::object message{{"role", "user"}, {"content", kPrompts[a.prompt]}};
  json::object body{{"model", profile},
                    {"messages", json::array{message}},
                    {"max_tokens", kMaxTokens[a.tokens]},
                    {"temperature", 0},
                    {"stream", a.stream}};
  return json::serialize(body);
}

// read_answer yields only complete, clean_error or broken, since it sees nothing but the reply.
// ask, which knows whether the gateway was killed meanwhile, turns broken into cut or
// refused_down.
enum class Verdict {
  complete,      // the whole answer
  clean_error,   // a status with an error body, or an error event
  cut,           // its own gateway was killed under it
  refused_down,  // its gateway was down
  broken,        // none of those: an invariant fails
};

struct Answer {
  Verdict verdict = Verdict::broken;
  std::string content;
  std::string detail;  // the error code, or why it is broken
};

// Reads the code from {"error":{"code":"..."}}. Any other shape gives an empty string, which
// callers take as "no error reported".
std::string error_code_of(const json::value& v) {
  const auto* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  const auto* c = e && e->is_object() ? e->as_object().if_contains("code") : nullptr;
  return c && c->is_string() ? std::string(c->get_string()) : std::string();
}

// Judges a reply by its content alone. The verdict starts as broken, so every early return that
// only fills in `detail` means broken; the other verdicts have to be earned.
Answer read_answer(const HttpReply& r, bool stream) {
  Answer a;
  if (!r.connected) {
    a.detail = "not connected: " + r.error;
    return a;
  }
  // Tested before the status, so a 200 whose body did not finish in time is still broken.
  if (r.timed_out) {
    a.detail = "no answer within the deadline";
    return a;
  }
  boost::system::error_code ec;
  if (r.status != 200) {
    const auto v = json::parse(r.body, ec);
    const auto code = ec ? std::string() : error_code_of(v);
    // A clean refusal needs all three: a 4xx or 5xx status, a body that ended where its framing
    // says, and an error code in it. A bare 503 or a cut error body is broken.
    if (r.status >= 400 && r.framed && !code.empty()) {
      a.verdict = Verdict::clean_error;
      a.detail = fmt::format("{} {}", r.status, code);
    } else {
      a.detail = fmt::format("status {} framed {} body {:.200}", r.status, r.framed, r.body);
    }
    return a;
  }
  if (!stream) {
    const auto v = json::parse(r.body, ec);
    const json::value* content = nullptr;
    if (!ec && v.is_object()) {
      if (const auto* choices = v.as_object().if_contains("choices");
          choices && choices->is_array() && !choices->as_array().empty()) {
        const auto& c = choices->as_array()[0];
        if (const auto* m = c.is_object() ? c.as_object().if_contains("message") : nullptr;
            m && m->is_object())
          content = m->as_object().if_contains("content");
      }
    }
    // A 200 counts only with choices[0].message.content present as a string and the framing
    // complete; an empty string is accepted here and left to the greedy comparison.
    if (!r.framed || !content || !content->is_string()) {
      a.detail =
          fmt::format("a 200 that is not a whole answer: framed {} body {:.200}", r.framed, r.body);
      return a;
    }
    a.verdict = Verdict::complete;
    a.content = std::string(content->get_string());
    return a;
  }
  // Events: "data: {...}" blocks, the last "data: [DONE]"; or an error event.
  std::string content;
  bool done = false;
  std::string error;
  std::size_t at = 0;
  const std::string_view body = r.body;
  while (at < body.size()) {
    auto end = body.find("\n\n", at);
    // `done` is still false if the terminator was lost this way, so the stream ends up as broken
    // below, unless an error event came first and the framing is whole.
    if (end == std::string_view::npos) break;  // an event cut in the middle
    auto event = body.substr(at, end - at);
    at = end + 2;
    if (!event.starts_with("data: ")) continue;
    event.remove_prefix(6);
    if (event == "[DONE]") {
      done = true;
      continue;
    }
    const auto v = json::parse(event, ec);
    if (ec) {
      a.detail = fmt::format("an event that is not JSON: {:.200}", event);
      return a;
    }
    if (auto code = error_code_of(v); !code.empty()) {
      // Reading goes on after an error event, because the stream must still end properly to count
      // as a clean error.
      error = code;
      continue;
    }
    const auto* choices = v.as_object().if_contains("choices");
    if (!choices || !choices->is_array() || choices->as_array().empty()) continue;
    const auto& c = choices->as_array()[0];
    const auto* delta = c.is_object() ? c.as_object().if_contains("delta") : nullptr;
    const auto* text =
        delta && delta->is_object() ? delta->as_object().if_contains("content") : nullptr;
    // The pieces are joined into one text, so a streamed answer is compared with the same
    // reference as a plain one.
    if (text && text->is_string()) content += std::string_view(text->get_string());
  }
  // An error event outranks [DONE]: a stream with both is a refusal, not a complete answer.
  if (!error.empty() && r.framed) {
    a.verdict = Verdict::clean_error;
    a.detail = "event " + error;
    return a;
  }
  // Both ends are required: the [DONE] event from the application and the end of the HTTP framing.
  // With one missing, the text may be only part of the answer.
  if (!done || !r.framed) {
    a.detail = fmt::format("a 200 stream that just stops after {} bytes", r.body.size());
    return a;
  }
  a.verdict = Verdict::complete;
  a.content = std::move(content);
  return a;
}

// ---------------------------------------------------------------------------------------------
// /proc: the processes under the soak, their descriptors and memory.

struct Sample {
  std::size_t fds = 0;
  std::size_t rss_kb = 0;
  std::size_t threads = 0;
};

// Counts the entries of /proc/PID/fd and reads memory and threads from the status file. Nothing is
// returned when the descriptor directory cannot be walked to its end, as happens when the process
// exits meanwhile; the sampler then skips it for this round.
std::optional<Sample> sample_of(pid_t pid) {
  Sample s;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++s.fds;
  if (ec) return std::nullopt;
  std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) s.threads = std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return s;
}

// Every live (not zombie) process below this one.
std::size_t descendants() {
  // First a picture of pid to parent pid, then a climb from each process to see whether it reaches
  // this one. With the soak at 100, a node at 200 under it and an engine at 300 under the node,
  // 300 climbs through 200 to 100, so both are counted and the result is 2.
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const auto stat = read_file(it->path() / "stat");
    // The command name in the stat file may itself hold spaces and parentheses, so fields are
    // counted from the last ')'. In "42 (a b) S 7" the state is two characters after it and the
    // parent pid starts four after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;
    pid_t ppid = 0;
    std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), ppid);
    parent[pid] = ppid;
  }
  const pid_t self = ::getpid();
  std::size_t n = 0;
  for (const auto& [pid, ppid] : parent) {
    pid_t at = ppid;
    // The picture is not taken at one instant, so parent links may disagree; the limit of 16 steps
    // bounds the climb whatever they say.
    for (int depth = 0; depth < 16 && at > 1; ++depth) {
      if (at == self) {
        ++n;
        break;
      }
      auto it = parent.find(at);
      if (it == parent.end()) break;
      at = it->second;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// SQLite files read beside their writers.

// Opened for writing as its owner would open it next: a database killed with a live
// write-ahead log needs the log's index rebuilt before it can be read at all.
std::string integrity(const fs::path& db) {
  // Returns "ok" for an intact database, which is what SQLite's own check answers, and otherwise
  // its findings or the error text. There is no create flag, so a database that has gone is
  // reported instead of being replaced by an empty one that would pass.
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string e = h ? sqlite3_errmsg(h) : "cannot open";
    // SQLite may hand out a handle even when opening fails, so it is closed on this path too.
    sqlite3_close(h);
    return e;
  }
  sqlite3_busy_timeout(h, 10000);
  std::string result;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!result.empty()) result += "; ";
      result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
  } else {
    result = sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return result;
}

using Row = std::vector<std::string>;

// Returns each row as strings, whatever the column types: SQLite renders integers as text here,
// which check_receipts turns back into numbers, and NULL becomes an empty string. `error` is
// written when opening or preparing fails and is otherwise left as it was, so callers start with
// an empty one.
std::vector<Row> query(const fs::path& db, const char* sql, std::string& error) {
  std::vector<Row> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = h ? sqlite3_errmsg(h) : "cannot open";
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(h);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(st, c));
        row.emplace_back(blob ? std::string(blob, std::size_t(sqlite3_column_bytes(st, c)))
                              : std::string());
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// ---------------------------------------------------------------------------------------------

struct Flags {
  std::uint64_t seed = 1;
  double minutes = 3;
  std::optional<fs::path> dir;
  std::uint32_t requesters = 3;
  bool help = false;
};

// Every flag but --help takes the next argument as its value, so a flag in last place is an error.
// Numbers must use up their whole text: for "12x" strtoull stops at the x, `end` does not point at
// the terminator, and the value is refused.
std::expected<Flags, std::string> parse(std::span<const std::string_view> args) {
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto flag = args[i];
    if (flag == "--help") {
      f.help = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
    const std::string value(args[++i]);
    char* end = nullptr;
    if (flag == "--seed") {
      f.seed = std::strtoull(value.c_str(), &end, 10);
    } else if (flag == "--minutes") {
      f.minutes = std::strtod(value.c_str(), &end);
      if (f.minutes <= 0) return std::unexpected("--minutes: above zero");
    } else if (flag == "--requesters") {
      f.requesters = std::uint32_t(std::strtoul(value.c_str(), &end, 10));
      if (f.requesters == 0) return std::unexpected("--requesters: at least one");
    } else if (flag == "--dir") {
      f.dir = fs::path(value);
      // A directory is not a number, so this flag skips the check after the chain.
      continue;
    } else {
      return std::unexpected(fmt::format("unknown flag {}", flag));
    }
    if (end == nullptr || *end != '\0' || value.empty())
      return std::unexpected(fmt::format("{}: not a number: {}", flag, value));
  }
  return f;
}

enum class Fault {
  kill_node,    // kill -9 of a hosting node, restarted on its data directory
  kill_served,  // kill -9 of a node served by another
  stop_node,    // SIGSTOP, then SIGCONT
  relay,        // the relay killed and started again on its port
  hub_down,     // the hub (with the other stand-ins) killed and started again
  hub_mode,     // one of the hub's failure modes for a while
  full_disk,    // one node's data directory full
  hostile,      // a peer that turns hostile towards one node
};

std::string_view fault_name(Fault f) {
  switch (f) {
    case Fault::kill_node:
      return "kill -9 node";
    case Fault::kill_served:
      return "kill -9 served node";
    case Fault::stop_node:
      return "SIGSTOP node";
    case Fault::relay:
      return "relay restart";
    case Fault::hub_down:
      return "hub down";
    case Fault::hub_mode:
      return "hub mode";
    case Fault::full_disk:
      return "full disk";
    case Fault::hostile:
      return "hostile peer";
  }
  return "?";
}

// Each is sent to the hub's admin endpoint as it stands, and "{}" clears it again.
constexpr std::string_view kHubModes[] = {
    R"({"delayMs":4000})",     R"({"status":503})",      R"({"malformed":true})",
    R"({"lease":"expired"})",  R"({"lease":"foreign"})", R"({"ticket":"expired"})",
    R"({"ticket":"foreign"})",
};

// Owns the processes, the ledger and what the checks compare against. run calls bring_up first,
// since the reference answers, the file hashes and the first resource samples all need a network
// that is up and not yet disturbed.
class Soak {
 public:
  // The ledger is built from flags_.seed, not from the moved-from parameter; this works because
  // flags_ is declared before ledger_, and members are initialised in the order of their
  // declaration.
  Soak(Flags flags, Programs programs)
      : flags_(std::move(flags)), programs_(std::move(programs)), ledger_(flags_.seed) {
    answered_ = ledger_.add("every request answered whole or refused cleanly");
    greedy_ = ledger_.add("every answer equals the model's greedy answer");
    integrity_ = ledger_.add("state.sqlite passes integrity_check after every kill");
    files_ = ledger_.add("identity, model and settings files unchanged");
    reserved_ = ledger_.add("every node reserved again after the relay returns");
    recovered_ = ledger_.add("every gateway answers again after each fault");
    bounded_ = ledger_.add("processes, descriptors and memory stay bounded");
    receipts_ = ledger_.add("every accepted receipt verifies, on the requester's lease");
  }

  int run();

 private:
  bool bring_up();
  bool start_node(Proc& p);
  void requester(std::uint32_t index);
  Answer ask(Proc& target, const Ask& a, bool record);
  void settle();
  void do_fault(std::uint64_t n, Fault f, std::mt19937_64& rng);
  void check_node_files(Proc& p, std::string_view when);
  void fill_disk(bool full);
  bool set_hub_faults(std::string_view body);
  void sample_resources(bool baseline);
  void check_receipts();
  void tear_down();

  Flags flags_;
  Programs programs_;
  Ledger ledger_;
  std::size_t answered_, greedy_, integrity_, files_, reserved_, recovered_, bounded_, receipts_;

  fs::path dir_, bed_, logs_;
  bool own_dir_ = false;
  bool mounted_ = false;
  std::optional<fs::path> full_disk_dir_;
  std::string profile_;
  std::string relay_addr_;
  std::uint16_t relay_port_ = 0;
  // Owns the records that relay_, network_, hostile_, hosting_ and served_ point into. A deque
  // does not move its elements when one is added at the end, so those pointers last; erasing one
  // would break them.
  std::deque<Proc> procs_;  // stable addresses
  Proc* relay_ = nullptr;
  Proc* network_ = nullptr;
  Proc* hostile_ = nullptr;
  std::vector<std::string_view> hub_modes_;
  std::vector<Proc*> hosting_, served_;
  // Filled in bring_up before any requester starts, with an entry for each pair of indexes that a
  // requester can draw.
  std::map<std::string, std::string> reference_;  // prompt/tokens → the greedy answer
  std::map<fs::path, std::map<std::string, std::string>> hashes_;
  std::atomic<bool> stop_requests_{false};
  std::mutex pick_mutex_;
  // Keys are name and generation, such as "node1#2", so a restarted process is measured against
  // its own first sample and not against the one that was killed.
  std::map<std::string, Sample> baseline_;  // name → first sample
  std::map<std::string, Sample> peak_;
  std::size_t process_baseline_ = 0;
  double slowest_reservation_ = 0;
  double slowest_recovery_ = 0;
};

// Starts the process and returns once its ready line is in the log. Only then does the state
// become up, which is what lets requesters choose it and the sampler measure it. After a failure
// the pid stays in the record, so tear_down still ends the process.
bool Soak::start_node(Proc& p) {
  if (!start_proc(p)) return false;
  auto line = wait_line(p, p.ready, kStartBound);
  if (!line) {
    say(fmt::format("{} did not come up (see {})", p.name, p.log.string()));
    return false;
  }
  p.state = Up::up;
  return true;
}

// The order follows what each part needs: the network is given the relay's address, the nodes join
// through the directory it fills, and a served node names its hosting node's data directory. Any
// failure returns false at once, and run then tears down whatever had started.
bool Soak::bring_up() {
  bed_ = dir_ / "bed";
  logs_ = dir_ / "logs";
  fs::create_directories(bed_);
  fs::create_directories(logs_);
  // The port is chosen here and passed on the command line, so a restarted relay listens where the
  // nodes already look for it. Its directory stays the same too, and do_fault checks that the
  // whole address comes back unchanged.
  relay_port_ = free_port(SOCK_DGRAM);
  auto& relay = procs_.emplace_back();
  relay.name = "relay";
  relay.argv = {programs_.relay.string(),    "--dir",           bed_.string(), "--port",
                std::to_string(relay_port_), "--require-ticket"};
  relay.log = logs_ / "relay.log";
  relay.ready = "relay: /";
  relay_ = &relay;
  if (!start_proc(relay)) return false;
  auto line = wait_line(relay, relay.ready, kStartBound);
  if (!line) return false;
  relay.state = Up::up;
  relay_addr_ = line->substr(line->find('/'));
  say("relay " + relay_addr_);

  auto& net = procs_.emplace_back();
  net.name = "network";
  net.argv = {programs_.testbed.string(),
              "--network-only",
              "--dir",
              bed_.string(),
              "--relay-addr",
              relay_addr_};
  net.log = logs_ / "network.log";
  net.ready = "network up";
  network_ = &net;
  if (!start_node(net)) return false;
  auto settings = testbed::network::Network::read_settings(bed_);
  if (!settings || settings->models.empty()) return false;
  profile_ = settings->models.front().profile_id;
  say(fmt::format("network up: hub {}, profile {}", settings->tracker, profile_));

  // One node's data directory on a small file system of its own, to be filled.
  for (std::uint32_t k = 0; k < kHostingNodes; ++k) {
    auto& node = procs_.emplace_back();
    node.name = fmt::format("node{}", k);
    node.data_dir = dir_ / node.name;
    fs::create_directories(node.data_dir);
    if (k == kHostingNodes - 1) {
      if (::mount("soak", node.data_dir.c_str(), "tmpfs", 0, "size=96m,mode=0755") == 0) {
        mounted_ = true;
        full_disk_dir_ = node.data_dir;
        say(fmt::format("{}: its data directory on a 96 MiB tmpfs (the full-disk fault)",
                        node.name));
      } else {
        // Mounting needs privileges the soak may lack; a failure only leaves one fault out, and
        // the node runs on the plain directory.
        say(fmt::format("{}: tmpfs not mountable here ({}); the full-disk fault is left out",
                        node.name, std::strerror(errno)));
      }
    }
    node.gateway = free_port(SOCK_STREAM);
    node.argv = {programs_.testbed.string(),
                 "--join",
                 bed_.string(),
                 "--port",
                 std::to_string(node.gateway),
                 "--threads",
                 "1",
                 "--approve",
                 "--data-dir",
                 node.data_dir.string()};
    node.log = logs_ / (node.name + ".log");
    node.ready = "corvane-testbed: serving;";
    hosting_.push_back(&node);
    // All hosting nodes are started before the first is waited for, so their slow starts overlap.
    if (!start_proc(node)) return false;
  }
  for (auto* node : hosting_) {
    if (!wait_line(*node, node->ready, kStartBound)) {
      say(fmt::format("{} did not come up (see {})", node->name, node->log.string()));
      return false;
    }
    node->state = Up::up;
    say(fmt::format("{} serving on gateway 127.0.0.1:{}", node->name, node->gateway));
  }
  for (std::uint32_t k = 0; k < kHostingNodes; ++k) {
    auto& node = procs_.emplace_back();
    node.name = fmt::format("served{}", k);
    node.data_dir = dir_ / node.name;
    fs::create_directories(node.data_dir);
    node.gateway = free_port(SOCK_STREAM);
    // Shifted by one: served0 is served by node1, served1 by node2 and served2 by node0, so each
    // hosting node serves exactly one.
    const auto* by = hosting_[(k + 1) % kHostingNodes];
    node.argv = {programs_.testbed.string(),
                 "--join",
                 bed_.string(),
                 "--port",
                 std::to_string(node.gateway),
                 "--approve",
                 "--data-dir",
                 node.data_dir.string(),
                 "--served-by",
                 by->data_dir.string()};
    // One of them reaches its node through the relay's circuit, the others directly.
    if (k == 1) node.argv.push_back("--via-relay");
    node.log = logs_ / (node.name + ".log");
    node.ready = "corvane-testbed: serving;";
    served_.push_back(&node);
    if (!start_node(node)) return false;
    say(fmt::format("{} served by {}{} on gateway 127.0.0.1:{}", node.name, by->name,
                    k == 1 ? " through the relay" : "", node.gateway));
  }
  // Made here, started by its step: the sampler reads the list while the steps run.
  hostile_ = &procs_.emplace_back();
  hostile_->name = "hostile";
  hostile_->log = logs_ / "hostile.log";
  hostile_->ready = "hostile: ";
  for (auto* node : served_) {
    if (!wait_line(*node, "hub: lease earned", kStartBound)) {
      say(node->name + " earned no lease");
      return false;
    }
  }
  // Reservations: every hosting node on the relay before the faults begin.
  const auto t = Clock::now();
  // Reads the relay's own log, where it reports its number of reservations. Starting the faults
  // earlier could blame a fault for a reservation that had not been made yet.
  if (!wait_line(relay, fmt::format("relay: {} reservations", kHostingNodes), kStartBound)) {
    say("the nodes did not all reserve on the relay");
    return false;
  }
  say(fmt::format("{} reservations on the relay after {:.1f} s more", kHostingNodes,
                  seconds_since(t)));

  // The reference: each request's greedy answer, once, from the first node's own engine.
  for (std::size_t p = 0; p < std::size(kPrompts); ++p) {
    for (std::size_t m = 0; m < std::size(kMaxTokens); ++m) {
      Ask a{p, m, false};
      auto r = http_exchange(hosting_[0]->gateway, "POST", "/v1/chat/completions",
                             request_body(profile_, a), "", kRequestDeadline);
      auto answer = read_answer(r, false);
      if (answer.verdict != Verdict::complete) {
        say(fmt::format("no reference answer from node0: {} {}", r.status, answer.detail));
        return false;
      }
      // The key is "prompt/tokens" by index: "1/0" is the second prompt with at most 8 tokens. ask
      // builds the same key, so the two formats must stay alike.
      reference_[fmt::format("{}/{}", p, m)] = answer.content;
    }
  }
  say(fmt::format("{} reference answers taken from node0's engine", reference_.size()));
  for (auto* node : hosting_) check_node_files(*node, "baseline");
  return true;
}

// The identity, the model file and the settings, hashed first and compared after each kill.
void Soak::check_node_files(Proc& p, std::string_view when) {
  // Takes the hashes as they are now and either stores them, for "baseline", or compares them with
  // the stored ones. Only names known from the baseline are compared: a changed or vanished file
  // fails, while one that appeared later is ignored. The baseline exists for hosting nodes only,
  // so calling this for a served node would check nothing.
  std::map<std::string, std::string> now;
  std::error_code ec;
  for (const char* name : {"identity.seed", "config.json", "settings.json"}) {
    if (fs::exists(p.data_dir / name, ec)) now[name] = file_hash(p.data_dir / name);
  }
  for (auto it = fs::recursive_directory_iterator(p.data_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Model files are found by their extension anywhere below the data directory and kept under
    // their relative path, so two with the same name stay apart.
    if (it->is_regular_file(ec) && it->path().extension() == ".gguf")
      now[fs::relative(it->path(), p.data_dir).string()] = file_hash(it->path());
  }
  auto& before = hashes_[p.data_dir];
  if (when == "baseline") {
    before = now;
    return;
  }
  for (const auto& [name, hash] : before) {
    auto it = now.find(name);
    ledger_.check(files_, it != now.end() && it->second == hash,
                  fmt::format("{} {}: {} changed or gone", p.name, when, name));
  }
}

// Sends one request and judges the reply, knowing whether the target was killed meanwhile. The
// generation is read before and after: if it went from 0 to 1 and the reply is broken, that is the
// kill's doing and not a broken promise. A reply that came through whole is kept as complete even
// then. With `record` false, as settle calls it, the ledger is not touched.
Answer Soak::ask(Proc& target, const Ask& a, bool record) {
  const int generation = target.generation.load();
  auto r = http_exchange(target.gateway, "POST", "/v1/chat/completions", request_body(profile_, a),
                         "", kRequestDeadline);
  auto answer = read_answer(r, a.stream);
  const bool killed = target.generation.load() != generation;
  if (answer.verdict == Verdict::broken && killed) {
    answer.verdict = r.connected ? Verdict::cut : Verdict::refused_down;
  }
  if (!record) return answer;
  const std::string kind = a.stream ? "streamed" : "plain";
  switch (answer.verdict) {
    case Verdict::complete: {
      ledger_.count(fmt::format("{} complete", kind));
      const auto& want = reference_[fmt::format("{}/{}", a.prompt, a.tokens)];
      ledger_.check(greedy_, answer.content == want,
                    fmt::format("{} via {}: prompt {} max_tokens {}: \"{}\" not \"{}\"", kind,
                                target.name, a.prompt, kMaxTokens[a.tokens], answer.content, want));
      ledger_.pass(answered_);
      break;
    }
    case Verdict::clean_error:
      ledger_.count(fmt::format("{} refused: {}", kind, answer.detail));
      ledger_.pass(answered_);
      break;
    // Neither passed nor failed: a request whose gateway was killed says nothing about the
    // promise, so it appears only among the outcomes.
    case Verdict::cut:
      ledger_.count(fmt::format("{} cut by a kill of its own gateway", kind));
      break;
    case Verdict::refused_down:
      ledger_.count("not connected: its gateway was down");
      break;
    case Verdict::broken:
      ledger_.fail(answered_, fmt::format("{} via {}: {}", kind, target.name, answer.detail));
      break;
  }
  return answer;
}

void Soak::requester(std::uint32_t index) {
  // Each thread draws from a generator of its own, so the threads need no lock and ask different
  // things: with seed 1, requester 2 starts from 1000005.
  std::mt19937_64 rng(flags_.seed * 1000003 + index);
  std::vector<Proc*> targets = hosting_;
  targets.insert(targets.end(), served_.begin(), served_.end());
  while (!stop_requests_ && !g_interrupted) {
    Proc* target = targets[rng() % targets.size()];
    Ask a{std::size_t(rng() % std::size(kPrompts)), std::size_t(rng() % std::size(kMaxTokens)),
          rng() % 2 == 0};
    // Gateways that are down, starting or stopped are passed over. The short sleep keeps the loop
    // from spinning while many are.
    if (target->state != Up::up) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    ask(*target, a, true);
  }
}

// Waits until every gateway answers a request whole again (a fault's effects may last a while:
// a lease earned under a fault mode lives until the next one).
void Soak::settle() {
  // One clock for all: the gateways are tried in turn, and together they have kRecoverBound from
  // here. If the first takes 200 s, 40 s are left for the rest.
  const auto t = Clock::now();
  std::vector<Proc*> all = hosting_;
  all.insert(all.end(), served_.begin(), served_.end());
  for (auto* p : all) {
    std::string last;
    bool ok = false;
    while (Clock::now() - t < kRecoverBound && !g_interrupted) {
      // A fixed request that is not recorded; refusals are expected while a fault wears off, so
      // only the final result per gateway counts. The content is not compared here.
      auto answer = ask(*p, Ask{0, 0, false}, false);
      if (answer.verdict == Verdict::complete) {
        ok = true;
        break;
      }
      last = answer.detail;
      std::this_thread::sleep_for(1s);
    }
    ledger_.check(recovered_, ok,
                  fmt::format("{} answered nothing whole for {} s: {}", p->name,
                              kRecoverBound.count(), last));
  }
  slowest_recovery_ = std::max(slowest_recovery_, seconds_since(t));
  // Processes: the ones killed are gone with their children.
  std::size_t n = descendants();
  // Children of a killed node may need a moment to end, so the count gets up to kExitBound to come
  // down. Orphans are handed to the soak, which must collect them.
  const auto until = Clock::now() + kExitBound;
  while (n > process_baseline_ && Clock::now() < until) {
    g_reaper.reap();
    std::this_thread::sleep_for(500ms);
    n = descendants();
  }
  ledger_.check(bounded_, n <= process_baseline_,
                fmt::format("{} processes below the soak, {} at the start", n, process_baseline_));
}

// Posts a fault body to the hub's admin endpoint and returns true only for a 200. The settings and
// the token are read again on each call. Trailing newlines and spaces are cut from the token
// because it goes into a header line, where a line break would split the head.
bool Soak::set_hub_faults(std::string_view body) {
  auto settings = testbed::network::Network::read_settings(bed_);
  if (!settings) return false;
  std::string token = read_file(settings->admin_token_file);
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  const auto colon = settings->hub_admin.rfind(':');
  std::uint16_t port = 0;
  std::from_chars(settings->hub_admin.data() + colon + 1,
                  settings->hub_admin.data() + settings->hub_admin.size(), port);
  auto r = http_exchange(port, "POST", "/admin/faults", body,
                         fmt::format("X-Testbed-Admin: {}\r\n", token), 30s);
  return r.status == 200;
}

// With `full` true, writes a filler file until the file system refuses more; with false, removes
// it. Both need full_disk_dir_ to be set, which holds only when the tmpfs was mounted.
void Soak::fill_disk(bool full) {
  const auto filler = *full_disk_dir_ / "soak-filler";
  if (!full) {
    std::error_code ec;
    fs::remove(filler, ec);
    return;
  }
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(1 << 20, 'x');
  // A megabyte at a time for speed. A short write still returns a positive count, so the loop ends
  // only when nothing could be written.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last pages: smaller writes until nothing more fits.
  while (::write(fd, block.data(), 4096) > 0) {
  }
  ::close(fd);
}

// Records descriptors, memory and threads of each process that is up. The main thread calls this
// before the sampler thread starts and after it is joined, so the two maps are used by one thread
// at a time and have no lock; a call in between would need one.
void Soak::sample_resources(bool baseline) {
  std::vector<Proc*> all;
  for (auto& p : procs_) all.push_back(&p);
  for (auto* p : all) {
    if (p->pid <= 0 || p->state != Up::up) continue;
    auto s = sample_of(p->pid);
    if (!s) continue;
    const auto key = fmt::format("{}#{}", p->name, p->generation.load());
    // The first sample of an instance becomes its baseline, even late in the run, as after a
    // restart. Later ones only raise the peak.
    if (baseline || !baseline_.contains(key)) {
      baseline_[key] = *s;
      peak_[key] = *s;
      continue;
    }
    auto& peak = peak_[key];
    peak.fds = std::max(peak.fds, s->fds);
    peak.rss_kb = std::max(peak.rss_kb, s->rss_kb);
    peak.threads = std::max(peak.threads, s->threads);
  }
}

// Carries out one fault from start to end on the main thread, including the restart or the
// clearing, and checks what that fault in particular could damage. Whether the network as a whole
// recovered is left to settle, which run calls next.
void Soak::do_fault(std::uint64_t n, Fault f, std::mt19937_64& rng) {
  // 5 to 20 seconds. It is drawn for every kind of fault, used or not, so the schedule's generator
  // advances by the same amount here each time.
  const auto hold = std::chrono::seconds(5 + rng() % 16);
  switch (f) {
    case Fault::kill_node:
    case Fault::kill_served: {
      auto& pool = f == Fault::kill_node ? hosting_ : served_;
      Proc& p = *pool[rng() % pool.size()];
      say(fmt::format("step {}: kill -9 {}", n, p.name));
      kill_proc(p, SIGKILL);
      const auto state = p.data_dir / "state.sqlite";
      // kill_proc has waited for the exit, so the database is opened as the crash left it and
      // before the restarted node can touch it.
      if (fs::exists(state)) {
        const auto result = integrity(state);
        ledger_.check(integrity_, result == "ok",
                      fmt::format("{} state.sqlite after kill -9: {}", p.name, result));
      }
      if (f == Fault::kill_node) check_node_files(p, "after kill -9");
      say(fmt::format("step {}: {} started again on {}", n, p.name, p.data_dir.string()));
      if (!start_node(p)) ledger_.fail(recovered_, p.name + " did not start again");
      break;
    }
    case Fault::stop_node: {
      std::vector<Proc*> all = hosting_;
      all.insert(all.end(), served_.begin(), served_.end());
      Proc& p = *all[rng() % all.size()];
      say(fmt::format("step {}: SIGSTOP {} for {} s", n, p.name, hold.count()));
      // Keeps requesters from choosing the node while it is frozen. Requests already in flight
      // stay: the generation is unchanged, so they must still end whole or in a clean error, and a
      // hold of at most 20 s lies well within the 150 s request deadline.
      p.state = Up::stopped;
      ::kill(p.pid, SIGSTOP);
      std::this_thread::sleep_for(hold);
      ::kill(p.pid, SIGCONT);
      p.state = Up::up;
      say(fmt::format("step {}: SIGCONT {}", n, p.name));
      break;
    }
    case Fault::relay: {
      // 1 to 10 seconds without a relay.
      const auto down = std::chrono::seconds(1 + rng() % 10);
      say(fmt::format("step {}: kill -9 relay, {} s down", n, down.count()));
      kill_proc(*relay_, SIGKILL);
      std::this_thread::sleep_for(down);
      if (!start_proc(*relay_) || !wait_line(*relay_, relay_->ready, kStartBound)) {
        ledger_.fail(reserved_, "the relay did not start again on its port");
        break;
      }
      relay_->state = Up::up;
      // The ready line is already in the log, so this returns at once; it is read again to get the
      // address.
      auto line = wait_line(*relay_, relay_->ready, 1s);
      const auto addr = line ? line->substr(line->find('/')) : std::string();
      ledger_.check(reserved_, addr == relay_addr_,
                    fmt::format("the relay came back as {}, not {}", addr, relay_addr_));
      const auto t = Clock::now();
      // Only this instance's output is searched, so the count the relay reported before the kill
      // does not match.
      auto back = wait_line(*relay_, fmt::format("relay: {} reservations", kHostingNodes),
                            kReservationBound);
      const double took = seconds_since(t);
      ledger_.check(reserved_, back.has_value(),
                    fmt::format("not every node reserved within {} s of the relay's return",
                                kReservationBound.count()));
      if (back) slowest_reservation_ = std::max(slowest_reservation_, took);
      say(fmt::format("step {}: relay back; {} reservations after {:.1f} s", n, kHostingNodes,
                      took));
      break;
    }
    case Fault::hub_down: {
      say(fmt::format("step {}: kill -9 hub (and the other stand-ins), {} s down", n,
                      hold.count()));
      kill_proc(*network_, SIGKILL);
      const auto result = integrity(bed_ / "hub.sqlite");
      // Checked while the hub is still down, before its restart opens the database.
      ledger_.check(integrity_, result == "ok",
                    fmt::format("hub.sqlite after kill -9: {}", result));
      std::this_thread::sleep_for(hold);
      if (!start_node(*network_)) ledger_.fail(recovered_, "the hub did not start again");
      say(fmt::format("step {}: hub back", n));
      break;
    }
    case Fault::hub_mode: {
      // The modes in turn, each deck in a seeded order: a long run meets every one.
      if (hub_modes_.empty()) {
        hub_modes_.assign(std::begin(kHubModes), std::end(kHubModes));
        std::shuffle(hub_modes_.begin(), hub_modes_.end(), rng);
      }
      const auto mode = hub_modes_.back();
      hub_modes_.pop_back();
      // 20 to 60 seconds, longer than the other holds.
      const auto long_hold = std::chrono::seconds(20 + rng() % 41);
      say(fmt::format("step {}: hub fault {} for {} s", n, mode, long_hold.count()));
      if (!set_hub_faults(mode)) say("the hub's admin endpoint refused the fault");
      std::this_thread::sleep_for(long_hold);
      // Failing to set a mode is only logged, but failing to clear one is a failure: the mode
      // would stay on and spoil the steps after it.
      if (!set_hub_faults("{}")) ledger_.fail(recovered_, "the hub's faults could not be cleared");
      say(fmt::format("step {}: hub faults cleared", n));
      break;
    }
    case Fault::hostile: {
      // Only hosting nodes are attacked. The victim's address and peer id come from the peer.json
      // in its data directory.
      Proc& victim = *hosting_[rng() % hosting_.size()];
      boost::system::error_code ec;
      const auto peer = json::parse(read_file(victim.data_dir / "peer.json"), ec);
      if (ec || !peer.is_object()) {
        ledger_.fail(recovered_, victim.name + ": no peer.json");
        break;
      }
      auto& h = *hostile_;
      h.argv = {programs_.testbed.string(),
                "--soak-hostile",
                "--addr",
                std::string(peer.at("addr").as_string()),
                "--peer-id",
                std::string(peer.at("peerId").as_string()),
                "--profile",
                profile_};
      const auto long_hold = std::chrono::seconds(20 + rng() % 21);
      say(fmt::format("step {}: a hostile peer at {} for {} s", n, victim.name, long_hold.count()));
      if (!start_node(h)) {
        ledger_.fail(recovered_, "the hostile peer did not start");
        break;
      }
      std::this_thread::sleep_for(long_hold);
      // SIGTERM rather than SIGKILL, so the process can print its closing line, which is then
      // looked up in its log.
      kill_proc(h, SIGTERM);
      if (auto line = wait_line(h, "hostile: stopped", 1s))
        say(fmt::format("step {}: {}", n, *line));
      break;
    }
    case Fault::full_disk: {
      say(fmt::format("step {}: {} full for {} s", n, full_disk_dir_->string(), hold.count()));
      // The node stays marked as up, so requests keep arriving while its disk is full and still
      // have to be answered whole or refused cleanly.
      fill_disk(true);
      std::this_thread::sleep_for(hold);
      fill_disk(false);
      say(fmt::format("step {}: space given back", n));
      break;
    }
  }
}

// Verifies again every receipt the hub stored, using keys from the hub's database and the nodes'
// own peer files. It runs after tear_down, when nothing writes to the database any more. The row
// columns are used by position below, r[0] being the digest and r[4] the time received, so their
// order in the SELECT matters.
void Soak::check_receipts() {
  namespace rv = corvane_eligibility::receipt_v2;
  std::string error;
  const auto db = bed_ / "hub.sqlite";
  auto rows = query(db,
                    "SELECT receipt_digest, installation_id, server_peer_id, receipt, received_at "
                    "FROM job_results",
                    error);
  if (!error.empty()) {
    ledger_.fail(receipts_, "hub.sqlite: " + error);
    return;
  }
  std::map<std::string, std::string> keys;  // installation → public key
  for (auto& r : query(db, "SELECT installation_id, public_key FROM installations", error))
    keys[r[0]] = r[1];
  std::map<std::string, std::int64_t> first_lease;  // installation → first lease issued
  for (auto& r : query(db, "SELECT installation_id, MIN(issued_at) FROM leases GROUP BY 1", error))
    first_lease[r[0]] = std::strtoll(r[1].c_str(), nullptr, 10);
  std::set<std::string> servers;
  for (auto* p : hosting_) {
    const auto peer = json::parse(read_file(p->data_dir / "peer.json"));
    servers.insert(std::string(peer.at("peerId").as_string()));
  }
  // True only if the signature decodes, the key is well formed, the message exists and the
  // signature matches; a part that cannot be read counts as not verified.
  auto verifies = [](std::span<const std::uint8_t> key, std::string_view signature,
                     const std::optional<std::vector<std::uint8_t>>& message) {
    auto sig = platform::codec::base64_decode(signature, platform::codec::Base64Form::UrlSafeNoPad);
    auto k = platform::crypto::Ed25519VerifyingKey::from_bytes(key);
    return sig && k && message && k->verify(*message, *sig);
  };
  for (const auto& r : rows) {
    boost::system::error_code ec;
    const auto v = json::parse(r[3], ec);
    // Two layers: the optional is empty when the text is not JSON, and the result inside it holds
    // an error when the JSON is not a receipt.
    auto receipt = ec ? std::nullopt : std::optional(rv::ReceiptV2::from_json(v));
    if (!receipt || !*receipt) {
      ledger_.fail(receipts_, "a stored receipt that does not read: " + r[0]);
      continue;
    }
    const auto& rc = **receipt;
    const rv::ReceiptPeer* server = nullptr;
    const rv::ReceiptPeer* requester = nullptr;
    for (const auto& p : rc.peers) {
      if (p.role == "server") server = &p;
      if (p.role == "requester") requester = &p;
    }
    auto digest = rc.receipt_digest();
    auto server_key = server
                          ? corvane_identity::installation::public_key_from_peer_id(server->peer_id)
                          : std::nullopt;
    // An installation the hub does not list gives an empty key here, which the 32-byte test below
    // turns into a failed check.
    const auto& requester_key = keys[r[1]];
    // The receipt must match its row (digest, server peer and installation), name one of this
    // run's hosting nodes as server, and carry both signatures. The order matters: the digest,
    // both peers and the server key are tested before they are dereferenced. substr(7) drops a
    // seven-character prefix that the stored digest does not have.
    const bool signed_ok =
        digest && std::string_view(*digest).substr(7) == r[0] && server && requester &&
        server_key && servers.contains(server->peer_id) && server->peer_id == r[2] &&
        requester->installation_id == r[1] &&
        verifies(*server_key, rc.server_signature, rc.canonical_with(false, false)) &&
        requester_key.size() == 32 &&
        verifies(std::span(reinterpret_cast<const std::uint8_t*>(requester_key.data()), 32),
                 rc.requester_signature, rc.canonical_with(true, false));
    // The requester held a lease of its own before the hub heard of the job.
    auto lease = first_lease.find(r[1]);
    // Compares the earliest lease with the time the receipt came in: a first lease at 100 covers a
    // receipt at 150 but not one at 90. An installation without a lease fails.
    const bool own_lease =
        lease != first_lease.end() && lease->second <= std::strtoll(r[4].c_str(), nullptr, 10);
    ledger_.check(
        receipts_, signed_ok && own_lease,
        fmt::format("receipt {}: signatures {} own lease {}", r[0], signed_ok, own_lease));
  }
  ledger_.figure("receipts accepted by the hub", std::to_string(rows.size()));
}

void Soak::tear_down() {
  stop_requests_ = true;
  // In reverse order of creation, so served nodes stop before the nodes that serve them, and the
  // network and the relay go last.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
    if (it->pid > 0) {
      // A stopped process cannot act on SIGTERM until it is continued.
      if (it->state == Up::stopped) ::kill(it->pid, SIGCONT);
      kill_proc(*it, SIGTERM);
    }
  }
  // Room again for the final integrity check, which opens the database for writing.
  if (full_disk_dir_) fill_disk(false);
}

// Sets the stage, runs the schedule, then checks what is left. Returns 0 only when no check failed
// and no signal came; the final checks and the printed ledger come in either case.
int Soak::run() {
  if (flags_.dir) {
    dir_ = *flags_.dir;
    fs::create_directories(dir_);
  } else {
    std::string pattern = (fs::temp_directory_path() / "corvane-soak-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` is the real directory afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir_ = pattern;
    own_dir_ = true;
  }
  dir_ = fs::absolute(dir_);
  // Orphans (an engine whose node was killed) come to us, so none goes unseen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // In a sanitizer build each process keeps up to 256 MiB of freed memory in quarantine, which
  // looks like growth; a small one leaves the memory bound meaning something there.
  {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan ? asan : "";
    if (!options.empty()) options += ':';
    options += "quarantine_size_mb=16";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  say(fmt::format("seed {}, {} minutes of faults, directory {}", flags_.seed, flags_.minutes,
                  dir_.string()));
  const auto begun = Clock::now();
  bool up = bring_up();
  std::vector<std::thread> requesters;
  if (up) {
    say(fmt::format("up after {:.1f} s; {} requesters", seconds_since(begun), flags_.requesters));
    // Counted with everything up and before the first fault; settle expects the number to come
    // back to this or below after each step. The hostile process is not running yet and so is not
    // included.
    process_baseline_ = descendants();
    sample_resources(true);
    for (std::uint32_t i = 0; i < flags_.requesters; ++i)
      requesters.emplace_back([this, i] { requester(i); });
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        // 50 naps of 100 ms make a sample about every five seconds, while a request to stop is
        // noticed within a tenth of one.
        for (int i = 0; i < 50 && sampling; ++i) std::this_thread::sleep_for(100ms);
        sample_resources(false);
      }
    });

    // The schedule: the kinds in a seeded order, round after round, each step a seeded pause
    // after the last one settled.
    std::mt19937_64 rng(flags_.seed);
    std::vector<Fault> kinds{Fault::kill_node, Fault::kill_served, Fault::stop_node, Fault::relay,
                             Fault::hub_down,  Fault::hub_mode,    Fault::hostile};
    if (full_disk_dir_) kinds.push_back(Fault::full_disk);
    std::map<std::string, std::uint64_t> faults;
    const auto faults_until =
        Clock::now() + std::chrono::milliseconds(std::int64_t(flags_.minutes * 60000));
    std::uint64_t n = 0;
    std::vector<Fault> round;
    // Looked at only between steps: a step that has begun is finished and settled even if the time
    // runs out during it, so a run can last longer than --minutes.
    while (Clock::now() < faults_until && !ledger_.failed() && !g_interrupted) {
      if (round.empty()) {
        round = kinds;
        std::shuffle(round.begin(), round.end(), rng);
      }
      const Fault f = round.back();
      round.pop_back();
      ++n;
      // 3 to 10 seconds of undisturbed running before each fault.
      const auto pause = std::chrono::seconds(3 + rng() % 8);
      std::this_thread::sleep_for(pause);
      // Set before the fault, so that its failures and those of settle carry this step's number
      // and kind.
      ledger_.step(n, std::string(fault_name(f)));
      say(fmt::format("step {} at {:.0f} s: {}", n, seconds_since(begun), fault_name(f)));
      do_fault(n, f, rng);
      faults[std::string(fault_name(f))]++;
      settle();
      say(fmt::format("step {}: settled", n));
    }
    ledger_.step(n, "end");
    // Requesters are joined first, each finishing the request it is in, and the sampler after
    // them; from then on the main thread alone uses the sample maps.
    stop_requests_ = true;
    for (auto& t : requesters) t.join();
    sampling = false;
    sampler.join();
    sample_resources(false);
    for (const auto& [kind, count] : faults)
      ledger_.figure("faults: " + std::string(kind), std::to_string(count));
    ledger_.figure("fault steps", std::to_string(n));
    // Growth: each instance's peak against its first sample, with room for warm-up.
    for (const auto& [key, base] : baseline_) {
      const auto& peak = peak_[key];
      // Double the first sample plus a fixed allowance, so small processes are not failed for
      // small changes: 100 descriptors may grow to 264, 10 threads to 52, and 204800 KiB of memory
      // to 540672 KiB.
      const bool ok = peak.fds <= base.fds * 2 + 64 && peak.rss_kb <= base.rss_kb * 2 + 131072 &&
                      peak.threads <= base.threads * 2 + 32;
      ledger_.check(bounded_, ok,
                    fmt::format("{}: fds {}→{}, rss {}→{} KiB, threads {}→{}", key, base.fds,
                                peak.fds, base.rss_kb, peak.rss_kb, base.threads, peak.threads));
      // Only the first instance of each process gets a line among the figures; the later ones were
      // still checked above.
      if (key.ends_with("#0") || key.find("#") == std::string::npos)
        ledger_.figure(
            "peak " + key.substr(0, key.find('#')),
            fmt::format("{} fds, {} MiB, {} threads", peak.fds, peak.rss_kb / 1024, peak.threads));
    }
    ledger_.figure("processes below the soak at the start", std::to_string(process_baseline_));
    ledger_.figure("slowest reservation after a relay return",
                   fmt::format("{:.1f} s", slowest_reservation_));
    ledger_.figure("slowest recovery of every gateway", fmt::format("{:.1f} s", slowest_recovery_));
  } else {
    ledger_.fail(recovered_, "the network did not come up");
  }
  // Runs whether or not the network came up, and before the last checks, so that the databases are
  // read without their writers.
  tear_down();
  if (up) {
    for (auto* p : hosting_) {
      const auto result = integrity(p->data_dir / "state.sqlite");
      ledger_.check(integrity_, result == "ok",
                    fmt::format("{} state.sqlite at the end: {}", p->name, result));
      check_node_files(*p, "at the end");
    }
    check_receipts();
  }
  // After the checks, since the last node's state lies on this tmpfs, and before the directory is
  // removed, as a mount point cannot be.
  if (mounted_) ::umount2(full_disk_dir_->c_str(), MNT_DETACH);
  ledger_.figure("run time", fmt::format("{:.0f} s", seconds_since(begun)));
  ledger_.print();
  const bool ok = !ledger_.failed() && !g_interrupted;
  say(fmt::format("{} (seed {}); logs in {}",
                  ok ? "passed" : (ledger_.failed() ? "FAILED" : "interrupted"), flags_.seed,
                  logs_.string()));
  // Only a directory made here is removed, and only after a pass: a failed or interrupted run
  // keeps its logs and databases for inspection.
  if (ok && own_dir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  return ok ? 0 : 1;
}

}  // namespace

std::string usage(std::string_view program) {
  return fmt::format(
      "usage: {} --soak [--seed N] [--minutes M] [--dir DIR] [--requesters N]\n"
      "  Brings up the testbed network and three hosting nodes as processes, three nodes served\n"
      "  by them, requesters on every gateway, and injects a seeded schedule of faults for M\n"
      "  minutes (default 3), checking the network's promises throughout; exits non-zero when\n"
      "  one failed, naming the seed and the step. The same seed gives the same schedule.\n",
      program);
}

// Returns 2 for bad flags, 0 for --help, and otherwise the soak's own result of 0 or 1.
int run(std::span<const std::string_view> args, const Programs& programs) {
  auto flags = parse(args);
  if (!flags) {
    fmt::print(stderr, "corvane-testbed --soak: {}\n", flags.error());
    return 2;
  }
  if (flags->help) {
    fmt::print("{}", usage("corvane-testbed"));
    return 0;
  }
  struct sigaction sa {};
  // The handler only sets the flag, since little else is allowed in a signal handler; the loops
  // that poll it do the actual stopping.
  sa.sa_handler = [](int) { g_interrupted = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  Soak soak(std::move(*flags), programs);
  return soak.run();
}

}  // namespace testbed::soak
