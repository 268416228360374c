// SPDX-License-Identifier: MIT
// Writing the report as a plain open(O_WRONLY|O_CREAT|O_TRUNC) writes it on
// Linux: through the descriptor opened at the start, the file emptied, then
// written, then closed. Nothing of the earlier report is kept: a failure
// half-way leaves the file part-written, and says so.
#pragma once

#include <string>

#include "descriptor.h"

// How writing went: 0 or the errno of the first step that failed, and
// whether the file may now hold neither report whole.
struct Written {
  int error = 0;
  bool partly = false;
};

// Writes the bytes into the file opened at the start, through the
// descriptor of the start, and closes it; path names it for the one case in
// which that file went away (below). A regular file is emptied first; one
// that refuses to be emptied (an append-only or immutable flag set during
// the run) still takes the bytes from its start, as the plain open's
// descriptor would, and fails only where a tail of the earlier report
// stays; any other failure to empty it fails before a byte is written, as
// the plain open fails. Anything else gets the bytes as they come. A file
// that the store no longer has (ESTALE: NFS, once another client replaced
// it) is let go and written by its name, as the plain open would write it
// at that moment.
Written writeInPlace(Descriptor file, const std::string& path, const std::string& bytes);

// Opens path as the plain open does, writes the bytes and closes it.
Written writeByName(const std::string& path, const std::string& bytes);
