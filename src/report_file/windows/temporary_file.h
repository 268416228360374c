// SPDX-License-Identifier: MIT
// The file that a new report is written to on Windows before it takes the
// earlier report's place: made beside it under a short name of its own,
// with what its folder gives a new file, written and flushed, then renamed
// into place. It is marked to be deleted when its handle closes until just
// before the rename, so that no run, not even a killed one, leaves it
// behind.
#pragma once

#include <windows.h>

#include <string>

#include "choice.h"
#include "handle.h"

// What the open file keeps (choice.h), and the attribute bits that the
// seam's step adds to its own.
windows_writer::Kept keptBy(HANDLE file, const char* step);

class TemporaryFile {
 public:
  // Makes the file in folder (a path ending in its separator, or "").
  explicit TemporaryFile(const std::wstring& folder);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // 0, or the Windows error that kept it from being made.
  DWORD error() const { return error_; }
  HANDLE handle() const { return handle_.get(); }
  // Writes the bytes and flushes them to disk; returns 0 or the Windows
  // error.
  DWORD writeAndFlush(const std::string& bytes);
  // Renames it to path through its handle, replacing what stands there;
  // returns 0 or the Windows error.
  DWORD putInPlace(const std::wstring& path);

 private:
  std::wstring path_;  // its name beside the report
  Handle handle_;      // open with the right to delete it, while it is not in place
  DWORD error_ = 0;
};
