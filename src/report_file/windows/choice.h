// SPDX-License-Identifier: MIT
// How the Windows writer puts the report in place, decided from what is
// known of the file opened at the start, at the end of the run; no file is
// touched here.
#pragma once

#include <windows.h>

namespace windows_writer {

// What is known of the opened report.
struct Facts {
  bool whereUnknown = false;     // Windows cannot say where the file is, or says it wrongly
  bool linked = false;           // it has another name besides the report's
  bool keptOnlyInPlace = false;  // encrypted (EFS) or compressed: not attributes a new file takes
  bool labelled = false;         // a mandatory integrity label, which lives apart from its list
};

enum class Way {
  kReplace,  // a new file takes the report's place in one rename
  kInPlace,  // the opened file is emptied and written, as fopen would write it
};

// The way to write the report: the first row that applies.
Way choose(const Facts& facts);

// The attributes that a new report gets in place of the earlier one's:
// those of its attributes that a new file can be given, and the archive
// bit, which tells backups that the file changed, as writing it sets it.
DWORD newReportAttributes(DWORD earlier);

}  // namespace windows_writer
