/*
 * Keeps a bounded ring of text lines for the whole process and turns outside text into single-line
 * tokens. record() stores a line as it comes, so outside text has to go through value() before it
 * is built into one. One mutex guards the lines for both writers and snapshot().
 */
#include "corvane_gateway/audit.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "platform/codec/utf8.hpp"

namespace corvane_gateway::audit {
namespace {

struct Ring {
  std::mutex lock;
  std::deque<std::string> lines;
};

Ring& ring() {
  static Ring r;  // created on first use, lives to the end of the process
  return r;
}

}  // namespace

std::string value(std::string_view text) {
  namespace utf8 = platform::codec::utf8;
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = utf8::step(text, pos);
    std::string piece;
    const auto b = static_cast<unsigned char>(text[pos]);
    if (!step.valid) {
      piece = utf8::kReplacement;
    } else if (b == '\n') {
      piece = "\\n";
    } else if (b == '\r') {
      piece = "\\r";
    } else if (b == '\t') {
      piece = "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      piece = fmt::format("\\x{:02x}", b);
    } else {
      piece = text.substr(pos, step.length);
    }
    // The whole piece is measured before it is added, so neither an escape nor a character is
    // split. The marker comes on top of the limit: a cut value can reach 256 + 3 = 259 bytes.
    if (out.size() + piece.size() > kValueLimit) {
      out += "...";
      break;
    }
    out += piece;
    pos += step.length;
  }
  return out;
}

void record(std::string line) {
  auto& r = ring();
  try {
    // Taken inside the try block because locking can throw too.
    const std::lock_guard guard(r.lock);
    if (r.lines.size() >= kCapacity) r.lines.pop_front();
    r.lines.push_back(std::move(line));
  } catch (...) {
    // Recording never fails towards the caller; a line that cannot be kept is dropped.
  }
}

std::vector<std::string> snapshot() {
  auto& r = ring();
  const std::lock_guard guard(r.lock);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace corvane_gateway::audit
