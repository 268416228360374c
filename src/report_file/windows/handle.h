// SPDX-License-Identifier: MIT
// A Windows handle that closes itself, and the file calls that the report
// writer's parts share.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "call.h"

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { closeNow(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      closeNow();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Closes it; returns 0 or the Windows error.
  DWORD closeNow() {
    if (!valid()) return 0;
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) ? 0 : lastFailure();
  }

 private:
  HANDLE handle_;
};

// Sharing everything with other programs: a look that stands in no one's way.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the file at path to look at it: its attributes and identity; an
// invalid handle where it cannot.
Handle openToLook(const std::wstring& path);

// Writes all of the bytes from the start of the file, as the seam's step, in
// pieces of at most 1 GiB (or as the tests' seam says); returns 0 or the
// Windows error. A write that takes nothing and says no error is an I/O
// error, not a reason to try again.
DWORD writeFromStart(HANDLE file, const std::string& bytes, const char* name);
