// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cerrno>

#include "standard_streams.h"

// Nothing to keep: the C runtime of Windows sets up descriptors 0 to 2 at
// start-up, with or without handles behind them, so files opened later get
// other numbers.
void guardStandardStreams() {}

int streamWriteError() {
  const DWORD error = GetLastError();
  const bool readerGone =
      error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
  if (errno == EINVAL && readerGone) return EPIPE;
  return errno != 0 ? errno : EIO;
}
