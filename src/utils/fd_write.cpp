/*
 * Loops over write(2), dropping the bytes each call accepted, until none remain or an error other
 * than EINTR occurs.
 */
#include "utils/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace orbisca::utils {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace orbisca::utils
