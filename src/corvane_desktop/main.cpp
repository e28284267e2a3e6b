// corvane-desktop: the desktop program.
#include <cstdio>
#include <cstdlib>

#include "corvane_desktop/app.hpp"
#include "platform/http/server.hpp"

int main(int argc, char** argv) {
  (void)platform::http::raise_open_file_limit();
  const int status = corvane_desktop::app::run(argc, argv);
  // The window is closed: the process ends here without tearing down the tasks that still run
  // (a running node is left as it is, so that the next launch resumes it).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
