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
    // writing to a stream the caller closed still fails, and says so. Close
    // on exec marks it as a placeholder: a stream the process was started
    // with survived an exec, so it never has the mark.
    const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder != -1 && placeholder != fd) close(placeholder);
  }
  // Writing to a pipe nobody reads then fails with EPIPE, which the run
  // reports, rather than killing it.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write then fails with EFBIG, which the run
  // reports, rather than the signal killing it half-way.
  std::signal(SIGXFSZ, SIG_IGN);
}

bool startedWithout(int stream) {
  const int flags = fcntl(stream, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}
