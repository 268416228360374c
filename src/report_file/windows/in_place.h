// SPDX-License-Identifier: MIT
// Writing the report over the earlier one on Windows, as fopen would write
// it, but keeping the earlier report whole where writing fails: the room is
// reserved first, the bytes that the new report covers are kept, and where
// a later step fails (a full disk, a mapping that forbids cutting the file)
// they are put back and the file is cut to its earlier size. Where they
// cannot be kept (the user may not read the report), a longer report is cut
// first, as fopen cuts it.
#pragma once

#include <windows.h>

#include <string>

struct InPlace {
  DWORD error = 0;    // 0, or the Windows error of the step that failed
  bool torn = false;  // the earlier report could not be put back whole
};

// Writes bytes over the open file, whose earlier bytes are kept where it is
// readable (open for reading too).
InPlace writeInPlace(HANDLE file, bool readable, const std::string& bytes);
