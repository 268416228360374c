// SPDX-License-Identifier: MIT
// The file that the report's name leads to on Windows: opened as fopen
// opens it for writing, and held open until the report is written; where
// the name is a symbolic link, it is found by a full path that is checked
// to lead back to it.
#pragma once

#include <windows.h>

#include <string>

#include "handle.h"

struct ReportTarget {
  Handle file;         // the opened file, sharing reading, writing and deleting with anyone
  bool looks = false;  // file is open to read its attributes and access control list too
  std::wstring path;   // the name as given, or a link's target by its \\?\ path
  bool known = true;   // false: Windows cannot say where the file is (then path is the name)
  DWORD error = 0;     // the Windows error of the open; 0 where it was opened
  BY_HANDLE_FILE_INFORMATION identity = {};  // its volume and index, where known
};

// Opens the report at name (UTF-16), creating it, or a link's missing
// target, where missing, as fopen would, and finds where it is.
ReportTarget openReportTarget(const std::wstring& name);

// Opens the file at path as fopen opens it for writing, without emptying
// it, with the disposition (OPEN_ALWAYS, OPEN_EXISTING), as the seam's step
// name, and with the rights to read its attributes and access control list
// where the user has them, which telling how to write it and replacing it
// need; a moment's hold by another program is waited out (about a second).
// Where those rights are refused, or another program keeps them out all the
// while, it is opened for writing alone, and written in place. Returns 0 or
// the Windows error.
DWORD openToWrite(const std::wstring& path, DWORD disposition, const char* name, Handle& file,
                  bool& looks);

// Whether the file at path is still the opened one: the same volume and
// index. False where Windows cannot say.
bool stillAt(const ReportTarget& target);

// The folder part of a path, with its separator: "" for a bare name.
std::wstring folderOf(const std::wstring& path);
