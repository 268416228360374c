// SPDX-License-Identifier: MIT
// The file that a new report is written to on Windows before it takes the
// earlier report's place: made beside it under a short name of its own,
// given the earlier report's access control list and attributes, written
// and flushed, then put in place. It is marked to be deleted when its
// handle closes until just before it is put in place, so that no run, not
// even a killed one, leaves it behind.
#pragma once

#include <windows.h>

#include <string>

#include "handle.h"

class TemporaryFile {
 public:
  // Makes the file in folder (a path ending in its separator, or "").
  explicit TemporaryFile(const std::wstring& folder);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // 0, or the Windows error that kept it from being made.
  DWORD error() const { return error_; }
  // Gives it the access control list (protected or inheriting, as it was)
  // of the open file from, and the attributes; returns 0 or the Windows
  // error.
  DWORD copySecurity(HANDLE from, DWORD attributes);
  // Its attributes as made: those it took from its folder (encryption,
  // compression) among them.
  DWORD attributes() const;
  // Writes the bytes and flushes them to disk; returns 0 or the Windows
  // error.
  DWORD writeAndFlush(const std::string& bytes);
  // Puts it in target's place, replacing what stands there; returns 0 or
  // the Windows error.
  DWORD putInPlace(const std::wstring& target);

 private:
  void remove();

  std::wstring path_;  // while it has a name of its own
  Handle handle_;      // open with the right to delete it, while it is not in place
  DWORD error_ = 0;
};
