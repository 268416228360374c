// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "standard_streams.h"

void guardStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is fd. Read-only, so that
    // writing to a stream the caller closed still fails, and says so.
    const int placeholder = open("/dev/null", O_RDONLY);
    if (placeholder != -1 && placeholder != fd) close(placeholder);
  }
  // Writing to a pipe nobody reads then fails with EPIPE, which the run
  // reports, rather than killing it.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write then fails with EFBIG, which the run
  // reports, rather than the signal killing it half-way.
  std::signal(SIGXFSZ, SIG_IGN);
}
