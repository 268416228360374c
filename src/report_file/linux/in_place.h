// SPDX-License-Identifier: MIT
// Writing the report over the earlier one on Linux, as a plain open would
// write it, but keeping the earlier report whole where writing fails: runs
// of varnolet take turns on the file, the room is reserved first, the bytes
// that the new report covers are kept, and where a later step fails (a full
// disk, a size limit, a file system that will not cut) they are put back
// and the file is cut to its earlier size. Where they cannot be kept (the
// user may not read the report, or reading it fails), a longer report is
// cut first, as a plain open cuts it. A file that cannot seek (a device, a
// FIFO, some files of tracefs, proc or FUSE) gets the bytes in order, as a
// plain write would.
#pragma once

#include <string>

struct InPlace {
  int error = 0;       // 0, or the errno of the step that failed
  bool torn = false;   // the earlier report could not be put back whole
  std::string caveat;  // what could not be made sure of, though the run went on; or ""
};

// Writes bytes over the open file, whose earlier bytes are kept where it is
// open for reading too and can be read.
InPlace writeInPlace(int file, const std::string& bytes);
