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
  OVERLAPPED start = {};  // offset 0, whatever the handle's own position
  DWORD took = 0;
  const DWORD error =
      attempt(step, 0, [&] { return WriteFile(file, bytes.data(), size, &took, &start) != 0; });
  return error == 0 && took != size ? ERROR_WRITE_FAULT : error;
}
