// SPDX-License-Identifier: MIT
// Writing the report as the C runtime's fopen(..., "w") writes it on
// Windows: the file emptied, then written. Nothing of the earlier report is
// kept: a failure after the file was emptied may leave it part-written, and
// says so.
#pragma once

#include <windows.h>

#include <string>

// How writing went: 0 or the Windows error of the first step that failed,
// and whether the file may now hold neither report whole.
struct Written {
  DWORD error = 0;
  bool partly = false;
};

// Empties the open file and writes the bytes into it.
Written writeInPlace(HANDLE file, const std::string& bytes);
