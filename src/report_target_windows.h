// SPDX-License-Identifier: MIT
// Finding the file that the report's name leads to on Windows: opened as
// fopen opens it for writing, and, where the name is a symbolic link, the
// file it leads to, by a full path that is checked to lead back to it.
#pragma once

#include <windows.h>

#include <string>

struct ReportTarget {
  std::wstring path;  // the name as given, or a link's target by its \\?\ path
  bool known = true;  // false: Windows cannot say where the file is (then path is the name)
  DWORD error = 0;    // the Windows error of the open; 0 where it was opened
};

// Opens the report at name (UTF-16), creating it, or a link's missing
// target, where missing, and finds where it is.
ReportTarget findReportTarget(const std::wstring& name);

// The folder part of a path, with its separator: "" for a bare name.
std::wstring folderOf(const std::wstring& path);
