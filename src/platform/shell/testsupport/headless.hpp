#pragma once
// A shell application without a window system, for command tests: events are recorded, windows
// "exist" by label, and a page call's reply is awaited as its JSON text.

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace platform::shell::testsupport {

class RecordingBackend final : public Backend {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  bool has_window(std::string_view label) override { return label == "main"; }
  void focus(std::string_view) override {}
  void close(std::string_view) override {}
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// One page call's answer: {"v": value} or {"e": text}, as the shell sends it to the page.
class ReplySlot {
 public:
  Reply reply() {
    return Reply([this](std::string text) {
      std::lock_guard lock(mutex_);
      text_ = std::move(text);
      cv_.notify_all();
    });
  }
  std::optional<std::string> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return text_.has_value(); });
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
};

}  // namespace platform::shell::testsupport
