// SPDX-License-Identifier: MIT
// How the Windows writer puts the report in place, decided from what is
// known of the file opened at the start, at the end of the run; no file is
// touched here.
#pragma once

#include <windows.h>

#include <string>

namespace windows_writer {

// What is known of the opened report.
struct Facts {
  bool outOfSight = false;    // the system hides what a file keeps (Wine: a Unix file's group,
                              // group bits, access control list, attributes and flags)
  bool whereUnknown = false;  // not the folder's entry of the name, so spelt, or not told
  bool linked = false;        // it has another name besides the report's
};

enum class Way {
  kReplace,  // a new file takes the report's place in one rename
  kInPlace,  // the opened file is emptied and written, as fopen would write it
};

// The way to write the report: the first row that applies.
Way choose(const Facts& facts);

// What a file keeps when it is written and a new file gets from its
// folder: its attributes (hidden, encrypted, compressed, ...) and its
// security descriptor (owner, group, access control list, label) as bytes,
// "" where it cannot be read.
struct Kept {
  DWORD attributes = 0;
  std::string security;
};

// Whether a new file that has made may take the place of a report that has
// report: both alike, but for the archive bit, which writing sets anyway.
bool mayTakeItsPlace(const Kept& report, const Kept& made);

// Whether two readings are of one file, unchanged: the same volume, index,
// times of making and writing, and size. Wine gives the first files of two
// tmpfs or FUSE volumes one serial and index, so the rest counts too.
bool sameFile(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other);

}  // namespace windows_writer
