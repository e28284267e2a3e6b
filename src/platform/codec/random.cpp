#include "platform/codec/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/codec/fatal.hpp"
#include "platform/codec/texts.hpp"

namespace platform::codec {

void random_fill(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // Blocks only until the kernel pool is first initialised; never returns weak bytes.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal(texts::kRandomSourceFailed);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_fill(out);
  return out;
}

}  // namespace platform::codec
