#pragma once
// The running hosting node: present in the desktop state exactly while hosting is on. Hosting
// control fills it; until that is part of the build the slot is only ever empty.

namespace corvane_desktop::app {

class RunningNode {
 public:
  virtual ~RunningNode() = default;
};

}  // namespace corvane_desktop::app
