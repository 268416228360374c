// SPDX-License-Identifier: MIT
#include "handle.h"

#include <utility>

DWORD Handle::closeNow() {
  if (!valid()) return 0;
  return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) ? 0 : lastFailure();
}

DWORD lastFailure() {
  const DWORD error = GetLastError();
  return error != 0 ? error : kNoErrorGiven;
}

DWORD writeFromStart(HANDLE file, const std::string& bytes, const char* step) {
  if (bytes.size() > MAXDWORD) return ERROR_FILE_TOO_LARGE;
  const auto size = static_cast<DWORD>(bytes.size());
  // A write that takes part (Wine, at a full disk) is followed by one for
  // the rest, which says why it takes no more.
  for (DWORD written = 0; written < size;) {
    OVERLAPPED at = {};  // from the file's start, whatever the handle's own position
    at.Offset = written;
    DWORD took = 0;
    const DWORD error = attempt(step, 0, [&] {
      return WriteFile(file, bytes.data() + written, size - written, &took, &at) != 0;
    });
    if (error != 0) return error;
    if (took == 0) return ERROR_WRITE_FAULT;
    written += took;
  }
  return 0;
}
