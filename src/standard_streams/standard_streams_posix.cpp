// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "standard_streams.h"

void guardStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // A pipe takes the lowest free numbers, the first of which is fd: its
    // reading end stays there, so that writing to a stream the caller closed
    // still fails, and says so. A pipe is a file of its own, which the
    // report's name can be told not to lead to. Close on exec marks it as a
    // placeholder: a stream the process was started with survived an exec,
    // so it never has the mark.
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) continue;
    if (ends[0] != fd) close(ends[0]);
    close(ends[1]);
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

int streamWriteError() { return errno != 0 ? errno : EIO; }
