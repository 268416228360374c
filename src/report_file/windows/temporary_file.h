// SPDX-License-Identifier: MIT
// The file that a new report is written to on Windows before it takes the
// earlier report's place: made beside it under a short name of its own,
// with what its folder gives a new file, written and flushed, then renamed
// into place. It is made to be deleted when its handle closes
// (FILE_FLAG_DELETE_ON_CLOSE), so that no run, not even a killed one, leaves
// it behind; just before the rename it is given a second name, which is
// renamed onto the report's, and its first name goes as its handle closes.
// Only a run killed between that second name and the rename leaves it.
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
  // Gives it a second name beside the first, which closing its handle
  // leaves; returns 0 or the Windows error.
  DWORD nameAgain();
  // Renames the second name onto path through a handle of its own,
  // replacing what stands there; returns 0 or the Windows error. A second
  // name that was not put in place is removed as the object goes.
  DWORD putInPlace(const std::wstring& path);

 private:
  std::wstring folder_;  // where it is made, with its separator
  std::wstring path_;    // its name beside the report
  std::wstring second_;  // its second name, until it is put in place
  Handle handle_;        // deletes its first name as it closes
  DWORD error_ = 0;
};
