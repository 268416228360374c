// SPDX-License-Identifier: MIT
// A Windows handle that closes itself, and how the report writer's parts
// make a call that may fail: through the tests' seam (seam.h), with an
// error that is never 0, waiting out another program's moment with the
// file.
#pragma once

#include <windows.h>

#include <string>

#include "seam.h"

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { closeNow(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes the handle held, if any, and holds this one.
  void reset(HANDLE handle) {
    closeNow();
    handle_ = handle;
  }
  // Closes it; returns 0 or the Windows error.
  DWORD closeNow();

 private:
  HANDLE handle_;
};

// Sharing everything with other programs: a handle that stands in no one's
// way.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Stands for the error of a call that failed and left GetLastError() at 0,
// as Wine sometimes does: a code of the range Windows leaves to programs
// (bit 29 set), neither success nor any error of Windows.
inline constexpr DWORD kNoErrorGiven = 0x20000001;

// The error of the call that has just failed: GetLastError(), or
// kNoErrorGiven where that says nothing.
DWORD lastFailure();

// Makes the call, which returns whether it succeeded, unless the seam fails
// the step (on its tries-th try); returns 0 or the error.
template <typename Call>
DWORD attempt(const char* step, int tries, Call call) {
  if (const unsigned long answer = seamAnswer(step, tries); answer != 0) {
    SetLastError(answer == kFailsSayingNothing ? 0 : static_cast<DWORD>(answer));
    return lastFailure();
  }
  return call() ? 0 : lastFailure();
}

// Makes the call until it succeeds, fails otherwise than by another
// program's hold on the file (a virus scanner, the search indexer, another
// run), or about a second is up; returns 0 or the error.
template <typename Call>
DWORD retried(const char* step, Call call) {
  for (int tries = 0;; ++tries) {
    const DWORD error = attempt(step, tries, call);
    if (tries == 20 || (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)) {
      return error;
    }
    Sleep(50);
  }
}

// Writes all of the bytes from the start of the file, as the seam's step;
// returns 0 or the Windows error. A write that takes nothing and says no
// error is a write fault.
DWORD writeFromStart(HANDLE file, const std::string& bytes, const char* step);
