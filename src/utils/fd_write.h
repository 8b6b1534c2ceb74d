// Writing a whole text to a file descriptor.
#pragma once

#include <string_view>

namespace orbisca::utils {

// One write(2) for the text where the descriptor takes it at once (a log line is not
// interleaved with another's); a short write (a full pipe, a signal) continues it. An
// error ends it silently: there is nowhere left to report it.
void WriteAll(int fd, std::string_view text);

}  // namespace orbisca::utils
