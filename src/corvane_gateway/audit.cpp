#include "corvane_gateway/audit.hpp"

#include <deque>
#include <mutex>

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

void record(std::string line) {
  auto& r = ring();
  try {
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
