// SPDX-License-Identifier: MIT
#include "handle.h"

#include <algorithm>
#include <cstdint>

DWORD Handle::closeNow() {
  if (!valid()) return 0;
  return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) ? 0 : lastFailure();
}

DWORD lastFailure() {
  const DWORD error = GetLastError();
  return error != 0 ? error : kNoErrorGiven;
}

DWORD writeFromStart(HANDLE file, const std::string& bytes, const char* step) {
  const unsigned long piece = seamAnswer(step::kPiece, 0);
  const std::size_t most = piece != 0 ? piece : std::size_t{1} << 30;
  std::size_t done = 0;
  DWORD error = 0;
  for (int tries = 0; error == 0 && done < bytes.size(); ++tries) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, most));
    OVERLAPPED at = {};  // this offset, whatever the handle's own position
    at.Offset = static_cast<DWORD>(done);
    at.OffsetHigh = static_cast<DWORD>(std::uint64_t{done} >> 32);
    DWORD took = 0;
    error = attempt(step, tries,
                    [&] { return WriteFile(file, bytes.data() + done, chunk, &took, &at) != 0; });
    if (error == 0 && took == 0) error = ERROR_WRITE_FAULT;
    done += took;
  }
  return error;
}
