// SPDX-License-Identifier: MIT
// How the Windows report writer makes a call that may fail: through the
// tests' seam (seam.h), with the error it failed with, which
// is never 0, and waiting out another program's moment with the file.
#pragma once

#include <windows.h>

#include "seam.h"

// Stands for the error of a call that failed and left GetLastError() at 0,
// as Wine sometimes does: a code of the range Windows leaves to programs
// (bit 29 set), so that it is neither success nor any error of Windows.
inline constexpr DWORD kNoErrorGiven = 0x20000001;

// The error of the call that has just failed: GetLastError(), or
// kNoErrorGiven where that says nothing.
inline DWORD lastFailure() {
  const DWORD error = GetLastError();
  return error != 0 ? error : kNoErrorGiven;
}

// Makes the call, which returns whether it succeeded, unless the seam fails
// its step (on its tries-th try); returns 0 or the error.
template <typename Call>
DWORD attempt(const char* name, int tries, Call call) {
  if (const unsigned long answer = seamAnswer(name, tries); answer != 0) {
    SetLastError(answer == kFailsSayingNothing ? 0 : static_cast<DWORD>(answer));
    return lastFailure();
  }
  return call() ? 0 : lastFailure();
}

// Errors that another program's moment with the file may cause (a virus
// scanner, the search indexer, another run), and that may then go away.
inline bool transient(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// Makes the call until it succeeds, fails otherwise than transiently, or
// about a second is up. ERROR_ACCESS_DENIED is waited out only where
// deniedMayPass() says so: at an open it means a read-only file, at a move
// an access control list that withholds deleting, and a moment's wait
// changes neither.
template <typename Call, typename DeniedMayPass>
DWORD retried(const char* name, DeniedMayPass deniedMayPass, Call call) {
  for (int tries = 0;; ++tries) {
    const DWORD error = attempt(name, tries, call);
    if (error == 0 || tries == 20 || !transient(error) ||
        (error == ERROR_ACCESS_DENIED && !deniedMayPass())) {
      return error;
    }
    Sleep(50);
  }
}

// For retried(): ERROR_ACCESS_DENIED stays.
inline constexpr auto kDeniedStays = [] { return false; };
