/* A library planted in an engine bundle directory under a CPU backend's name. Whoever opens it
   runs its constructor, which leaves the marker file "<its own path>.ran" beside it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

static const char here = 0;

__attribute__((constructor)) static void mark(void) {
  Dl_info info;
  if (dladdr(&here, &info) == 0 || info.dli_fname == NULL) return;
  char path[PATH_MAX];
  const size_t n = strlen(info.dli_fname);
  if (n + sizeof ".ran" > sizeof path) return;
  memcpy(path, info.dli_fname, n);
  memcpy(path + n, ".ran", sizeof ".ran");
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
