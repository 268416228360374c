// SPDX-License-Identifier: MIT
// A Windows handle that closes itself, and the file calls that the report
// writer's parts share.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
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

// Opens the file at path to look at it: its attributes and identity, and
// with more = READ_CONTROL its security too; an invalid handle where it
// cannot.
Handle openToLook(const std::wstring& path, DWORD more = 0);

// The most that one ReadFile or WriteFile is given at a time.
inline constexpr std::size_t kMostPerCall = std::size_t{1} << 30;
// The same, or less where the tests' seam says so.
std::size_t mostPerCall();

// Where a ReadFile or WriteFile on a handle opened without overlapped I/O
// starts: at the offset, whatever the handle's own position.
inline OVERLAPPED positionAt(std::uint64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// Writes all of the bytes at the offset, as the seam's step; returns 0 or
// the Windows error. written, where given, counts the bytes that went in.
// A write that takes nothing and says no error is an I/O error, not a
// reason to try again.
DWORD writeAt(HANDLE file, const std::string& bytes, std::uint64_t offset, const char* name,
              std::size_t* written = nullptr);
