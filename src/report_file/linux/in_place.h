// SPDX-License-Identifier: MIT
// Writing the report as a plain open(O_WRONLY|O_CREAT|O_TRUNC) writes it on
// Linux: the file emptied as it is opened, then written, then closed.
// Nothing of the earlier report is kept: a failure half-way leaves the file
// part-written, and says so.
#pragma once

#include <string>

#include "descriptor.h"

// How writing went: 0 or the errno of the first step that failed, and
// whether the file may now hold neither report whole.
struct Written {
  int error = 0;
  bool partly = false;
};

// Writes the bytes into the file opened at the start and closes it. A
// regular file is opened again through /proc with O_TRUNC, as the plain
// open opens it (a store such as rclone without its cache takes writes to
// an existing file only so), once the descriptor of the start is closed,
// so that one descriptor at a time may write it; where it cannot be opened
// again so, it is emptied and written through the descriptor of the start.
// Anything else gets the bytes as they come, as from a plain open.
Written writeInPlace(Descriptor file, const std::string& bytes, bool withProc);

// Opens path as the plain open does, writes the bytes and closes it.
Written writeByName(const std::string& path, const std::string& bytes);
