// SPDX-License-Identifier: MIT
// The file that the report's name leads to on Windows: opened as fopen
// opens it for writing, without emptying it, and held open until the report
// is written, and what can be told of where it stands.
#pragma once

#include <windows.h>

#include <string>

#include "handle.h"

struct ReportTarget {
  Handle file;         // the opened file, shared with anyone
  std::wstring path;   // the name as given
  bool looks = false;  // file may read its attributes and access control list
  DWORD error = 0;     // the Windows error of the open; 0 where it was opened
};

// Opens the report at name (UTF-16), creating it, or a link's missing
// target, as fopen would.
ReportTarget openReportTarget(const std::wstring& name);

// Opens the file at path as fopen opens it for writing, without emptying
// it, as the seam's step, with the rights to read its attributes and access
// control list where the user has them (looks says so); a moment's hold by
// another program is waited out. Returns 0 or the Windows error.
DWORD openToWrite(const std::wstring& path, const char* step, Handle& file, bool& looks);

// Whether the opened file is the folder's entry of the report's name, so
// spelt; false where Windows cannot say.
bool standsAtName(const ReportTarget& target);

// Whether the name still leads to the opened file: the same volume and
// index as the opened file. False where Windows cannot say.
bool stillAt(const ReportTarget& target);

// The folder part of a path, with its separator: "" for a bare name.
std::wstring folderOf(const std::wstring& path);
