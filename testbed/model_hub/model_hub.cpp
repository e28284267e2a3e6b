/*
 * Serves model files and repository data from memory over HTTP, with faults that can be set per
 * file and per API path. The raw server passes each request to `handle`, which records it, refuses
 * methods other than GET and HEAD, and then passes it on to `api` or, for a file's address, to
 * `send`. The hub and the server's callback share one `Files` object. Its file and repository
 * lists are filled before the server is created and only read afterwards, so they need no lock;
 * the mutex covers the parts that change while requests run.
 */
#include "testbed/model_hub/model_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <map>
#include <mutex>

#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "testbed/raw_http/raw_server.hpp"
#include "testbed/tiny_model/tiny_model.hpp"

namespace testbed::model_hub {

namespace asio = boost::asio;
namespace json = boost::json;
using raw_http::RawRequest;
using raw_http::Writer;

namespace {

constexpr std::string_view kApiModels = "/api/models";

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// application/x-www-form-urlencoded value: "+" is a space, %XX a byte.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // A "%" without two hex digits after it stays a literal "%", and the characters behind it
      // are then read as usual: "%4" gives "%4". With valid digits, "%2B" gives 2 * 16 + 11 = 43,
      // a "+" that is not turned into a space, because decoded output is not scanned again.
      const int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out.push_back('%');
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on "&" and "=" before decoding, so an encoded %26 or %3D stays inside its value. The last
// of several equal keys wins and a key without "=" gets an empty value: "a=1&a=2&b" gives a = "2"
// and b = "".
std::map<std::string, std::string> query_of(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The start of a "bytes=N-" or "bytes=N-M" range, or none for any other form.
std::optional<std::uint64_t> range_start(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  // A suffix range such as "bytes=-500" has its dash at position 0 and counts as no range, so the
  // caller sends the whole file. In "bytes=100-199" the end is dropped and 100 is returned.
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Takes the value by reference, so the caller has to keep it alive until the co_await finishes;
// the callers here use a named local for that.
asio::awaitable<void> send_json(Writer& w, std::uint16_t status, const json::value& v) {
  const std::string body = json::serialize(v);
  const std::string reply = raw_http::reply_head(status, "application/json", body.size()) + body;
  co_await w.write(reply);
}

// Shared with the connections, which may still be winding down after the hub is gone.
struct Files {
  std::vector<HubFile> files;
  std::vector<HubRepo> repos;
  // Atomic because `ModelHub::requests` reads it without taking the mutex.
  std::atomic<std::size_t> requests{0};
  mutable std::mutex mutex;  // the three below
  std::map<std::string, ApiFault> faults;
  std::vector<SeenRequest> seen;
  // Indexed like `files`, so both must have the same length; the hub's constructor sets it.
  std::vector<std::size_t> answers;  // per file: answers with a body sent so far

  // `req` is taken by value so that the coroutine frame owns it: `target` below is a view into it
  // and has to survive the suspensions.
  asio::awaitable<void> handle(RawRequest req, Writer& w) {
    {
      // The inner scope releases the lock before the first co_await. Recording comes before the
      // method check, so refused requests show up in `seen` too.
      std::lock_guard lock(mutex);
      seen.push_back({req.method, req.target, req.headers});
    }
    if (req.method != "GET" && req.method != "HEAD") {
      const std::string reply = raw_http::reply_head(405, "", 0);
      co_await w.write(reply);
      co_return;
    }
    const std::string_view target = req.target;
    const auto q = target.find('?');
    const std::string path(target.substr(0, q));
    const std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    // The added "/" keeps a path such as "/api/modelsX" out of the API.
    if (path == kApiModels || path.starts_with(std::string(kApiModels) + "/")) {
      co_await api(req, path, query, w);
      co_return;
    }
    const bool head_only = req.method == "HEAD";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      const auto resolve = fmt::format("/{}/resolve/{}/{}", f.repo, f.revision, f.path);
      // The position in `files` serves as the address, so the list must not be reordered while the
      // hub runs.
      const auto cdn = fmt::format("/cdn/{}", i);
      // Compares the whole target, query included: a file address with "?download=true" behind it
      // matches nothing and ends in the 404.
      if (req.target == resolve) {
        // Counts HEAD as well as GET, and counts before the redirect, so a client that follows the
        // 302 to /cdn/ adds one, not two.
        ++requests;
        if (f.redirect) {
          std::vector<std::pair<std::string, std::string>> location;
          location.emplace_back("Location", cdn);
          const std::string head = raw_http::reply_head(302, "", 0, location);
          co_await w.write(head);
          co_return;
        }
        co_await send(i, req, w, head_only);
        co_return;
      }
      if (req.target == cdn && f.redirect) {
        co_await send(i, req, w, head_only);
        co_return;
      }
    }
    const std::string body = "Entry not found";
    const std::string reply = raw_http::reply_head(404, "text/plain", body.size()) + body;
    co_await w.write(reply);
  }

  asio::awaitable<void> api(const RawRequest& req, const std::string& path,
                            const std::string& query, Writer& w) {
    // The fault is copied out under the lock, so no lock is held while writing and `set_fault` may
    // replace the entry in the meantime.
    std::optional<ApiFault> fault;
    {
      std::lock_guard lock(mutex);
      if (auto it = faults.find(path); it != faults.end()) fault = it->second;
    }
    if (fault) {
      if (fault->cut) {
        // The head announces the full size but half the body follows, rounded down: of 7 bytes, 3
        // are sent before the abort.
        const std::string head =
            raw_http::reply_head(fault->status, "application/json", fault->body.size());
        if (!co_await w.write(head)) co_return;
        if (!co_await w.write(std::string_view(fault->body).substr(0, fault->body.size() / 2)))
          co_return;
        w.abort();
        co_return;
      }
      const std::string reply =
          raw_http::reply_head(fault->status, "application/json", fault->body.size()) + fault->body;
      co_await w.write(reply);
      co_return;
    }
    (void)req;
    if (path == kApiModels) {
      auto params = query_of(query);
      // Without a "search" parameter the needle is empty, which is found in any id, so all
      // repositories are listed.
      const std::string needle = lower(params["search"]);
      std::vector<const HubRepo*> found;
      for (const auto& r : repos)
        if (lower(r.id).find(needle) != std::string::npos) found.push_back(&r);
      // Most downloads first; repositories with equal counts keep their order in `repos`.
      std::stable_sort(found.begin(), found.end(),
                       [](auto* a, auto* b) { return a->downloads > b->downloads; });
      std::size_t limit = found.size();
      if (auto it = params.find("limit"); it != params.end()) {
        try {
          // `std::stoul` throws on text that is not a number or is too large, and the limit then
          // stays at the number found. "limit=2" with three matches lists two.
          limit = std::min<std::size_t>(limit, std::stoul(it->second));
        } catch (const std::exception&) {
        }
      }
      json::array out;
      for (std::size_t i = 0; i < limit; ++i) {
        out.push_back(json::object{{"id", found[i]->id},
                                   {"downloads", found[i]->downloads},
                                   {"likes", found[i]->likes},
                                   {"library_name", "gguf"}});
      }
      const json::value listed = std::move(out);
      co_await send_json(w, 200, listed);
      co_return;
    }
    // /api/models/{owner}/{name}[/tree/{revision}]
    const std::string rest = path.substr(kApiModels.size() + 1);
    for (const auto& r : repos) {
      if (rest == r.id) {
        const json::value info = json::object{{"id", r.id}, {"sha", r.sha}, {"private", false}};
        co_await send_json(w, 200, info);
        co_return;
      }
      // The tree is served under the pinned revision alone; a branch name or another hash falls
      // through to the 404.
      if (rest == r.id + "/tree/" + r.sha) {
        json::array tree;
        for (const auto& f : files) {
          if (f.repo != r.id || f.revision != r.sha) continue;
          // Hashes the file's bytes at each listing. The outer "oid" is the first 40 of the 64 hex
          // digits, while the "lfs" object carries the full SHA-256.
          const auto sha = platform::codec::hex_encode(platform::crypto::sha256(f.bytes));
          tree.push_back(json::object{
              {"type", "file"},
              {"oid", sha.substr(0, 40)},
              {"size", f.bytes.size()},
              {"lfs", json::object{{"oid", sha}, {"size", f.bytes.size()}, {"pointerSize", 134}}},
              {"path", f.path}});
        }
        for (const auto& e : r.extra_tree) tree.push_back(e);
        const json::value listed = std::move(tree);
        co_await send_json(w, 200, listed);
        co_return;
      }
    }
    const json::value missing = json::object{{"error", "Repository not found"}};
    co_await send_json(w, 404, missing);
  }

  // Answers for one file. A fixed `status` goes before all else; then the range decides where the
  // body starts, and the head is written. HEAD ends there, while GET goes on to the body, where
  // cuts, stalls and pacing apply.
  asio::awaitable<void> send(std::size_t index, const RawRequest& req, Writer& w, bool head_only) {
    const HubFile& f = files[index];
    if (f.status) {
      const std::string reply =
          raw_http::reply_head(*f.status, "text/plain", f.error_body.size()) + f.error_body;
      co_await w.write(reply);
      co_return;
    }
    std::uint64_t from = 0;
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> extra;
    extra.emplace_back("Accept-Ranges", f.ranges ? "bytes" : "none");
    if (auto r = req.header("range"); r && f.ranges) {
      if (auto start = range_start(*r)) {
        // Past this check at least one byte is left, so the subtraction of 1 in Content-Range
        // cannot wrap. An empty file answers 416 to any start.
        if (*start >= f.bytes.size()) {
          extra.emplace_back("Content-Range", fmt::format("bytes */{}", f.bytes.size()));
          const std::string reply = raw_http::reply_head(416, "text/plain", 0, extra);
          co_await w.write(reply);
          co_return;
        }
        from = *start;
        status = 206;
        extra.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", from, f.bytes.size() - 1, f.bytes.size()));
      }
    }
    // Counts what remains, not the whole file: 1000 bytes from 400 on give 600 and "bytes
    // 400-999/1000".
    const std::size_t size = f.bytes.size() - from;
    const std::optional<std::uint64_t> length =
        f.send_length ? std::optional<std::uint64_t>(size) : std::nullopt;
    const std::string head = raw_http::reply_head(status, "application/octet-stream", length, extra);
    if (!co_await w.write(head)) co_return;
    // Leaves before the answer is counted, so a HEAD uses up none of `fail_count`.
    if (head_only) co_return;
    bool cut = false;
    if (f.fail_after) {
      std::lock_guard lock(mutex);
      // `n` is the number of earlier answers with a body: with a `fail_count` of 2, answers 0 and
      // 1 are cut and the third goes through.
      const std::size_t n = answers[index]++;
      cut = !f.fail_count || n < *f.fail_count;
    }
    std::size_t sent = 0;
    const std::size_t piece = f.piece == 0 ? size : f.piece;
    const std::uint8_t* body = f.bytes.data() + from;
    while (sent < size) {
      std::size_t n = std::min(piece, size - sent);
      // The inner min keeps the unsigned subtraction from wrapping. With `fail_after` 10 and
      // pieces of 4, the writes are 4, 4 and 2 bytes, then `n` is 0 and the loop ends. The
      // allowance counts bytes of this answer, not the offset in the file, so a resumed download
      // gets it afresh.
      if (cut) n = std::min(n, *f.fail_after - std::min(*f.fail_after, sent));
      if (f.stall_after) n = std::min(n, *f.stall_after - std::min(*f.stall_after, sent));
      if (n == 0) break;
      const std::string_view bytes(reinterpret_cast<const char*>(body) + sent, n);
      if (!co_await w.write(bytes)) co_return;
      sent += n;
      if (f.pace.count() > 0 && sent < size) co_await w.sleep(f.pace);
    }
    // Checked before the cut, so the stall wins when both limits are equal. A limit at or above
    // the body size has no effect.
    if (f.stall_after && sent >= *f.stall_after && sent < size) {
      co_await w.stall();
      co_return;
    }
    if (cut && sent < size) w.abort();
  }
};

}  // namespace

Contents sample_contents() {
  Contents c;
  // Repository and revision must equal the `id` and `sha` of a `HubRepo` added below, or the tree
  // listing leaves the file out.
  auto add = [&](const std::string& repo, const std::string& revision, std::string path,
                 std::uint64_t seed) {
    HubFile f;
    f.repo = repo;
    f.revision = revision;
    f.path = std::move(path);
    f.bytes = testbed::tiny_model::build({.seed = seed});
    // Sizes that differ, so the listing's order by size shows.
    f.bytes.resize(f.bytes.size() + seed * 1024, 0);
    c.files.push_back(std::move(f));
  };
  const std::string llama = "corvane-testbed/tiny-llama-GGUF";
  const std::string llama_rev(40, 'a');
  add(llama, llama_rev, "tiny-llama.Q8_0.gguf", 5);
  add(llama, llama_rev, "tiny-llama.Q4_K_M.gguf", 2);
  add(llama, llama_rev, "tiny-llama-Q2_K.gguf", 1);
  add(llama, llama_rev, "tiny-llama-F16.gguf", 7);
  add(llama, llama_rev, "tiny-llama-IQ4_XS.gguf", 3);
  HubRepo l{llama, llama_rev, 5000, 40, {}};
  l.extra_tree.push_back(json::object{{"type", "file"}, {"oid", std::string(40, '1')},
                                      {"size", 1200}, {"path", "README.md"}});
  l.extra_tree.push_back(json::object{{"type", "directory"}, {"oid", std::string(40, '2')},
                                      {"size", 0}, {"path", "old"}});
  c.repos.push_back(std::move(l));

  const std::string mistral = "corvane-testbed/tiny-mistral-gguf";
  // Upper-case digits matter to clients: revisions are compared byte by byte, so a lower-cased one
  // gets a 404.
  const std::string mistral_rev = "0123456789ABCDEF0123456789ABCDEF01234567";
  add(mistral, mistral_rev, "Q5_K_M/tiny-mistral-Q5_K_M-00001-of-00002.gguf", 4);
  add(mistral, mistral_rev, "Q5_K_M/tiny-mistral-Q5_K_M-00002-of-00002.gguf", 6);
  add(mistral, mistral_rev, "tiny-mistral.Q4_0_4_4.gguf", 8);
  c.repos.push_back(HubRepo{mistral, mistral_rev, 900, 7, {}});

  // Has no files, so its tree is an empty array with status 200, unlike an unknown repository's
  // 404.
  c.repos.push_back(HubRepo{"corvane-testbed/empty-gguf", std::string(40, 'e'), 10, 0, {}});
  return c;
}

struct ModelHub::Impl {
  std::shared_ptr<Files> data = std::make_shared<Files>();
  std::unique_ptr<raw_http::RawServer> server;
};

// Gives the hub files but no repositories: downloads work, a search lists nothing.
ModelHub::ModelHub(asio::any_io_executor executor, std::vector<HubFile> files, std::uint16_t port)
    : ModelHub(std::move(executor), Contents{std::move(files), {}}, port) {}

ModelHub::ModelHub(asio::any_io_executor executor, Contents contents, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  // Has to read the file count before the next line moves the files away.
  impl_->data->answers.assign(contents.files.size(), 0);
  impl_->data->files = std::move(contents.files);
  impl_->data->repos = std::move(contents.repos);
  impl_->server = std::make_unique<raw_http::RawServer>(
      executor, port, [data = impl_->data](RawRequest req, Writer& w) -> asio::awaitable<void> {
        // The captures live in the lambda, not in the coroutine frame. This copy keeps the data
        // alive if the server drops the lambda while a request is suspended.
        auto keep = data;
        auto task = keep->handle(std::move(req), w);
        co_await std::move(task);
      });
}

// After an explicit `stop` the server's `stop` runs a second time here, so it has to bear repeated
// calls.
ModelHub::~ModelHub() {
  stop();
}

std::string ModelHub::base_url() const {
  return impl_->server->base_url();
}
std::uint16_t ModelHub::port() const {
  return impl_->server->port();
}
std::size_t ModelHub::requests() const {
  return impl_->data->requests.load();
}
// Returns a copy made under the lock, as connections may append at any moment.
std::vector<SeenRequest> ModelHub::seen() const {
  std::lock_guard lock(impl_->data->mutex);
  return impl_->data->seen;
}
void ModelHub::set_fault(std::string path, ApiFault fault) {
  std::lock_guard lock(impl_->data->mutex);
  impl_->data->faults[std::move(path)] = std::move(fault);
}
void ModelHub::clear_faults() {
  std::lock_guard lock(impl_->data->mutex);
  impl_->data->faults.clear();
}
void ModelHub::stop() {
  impl_->server->stop();
}

}  // namespace testbed::model_hub
