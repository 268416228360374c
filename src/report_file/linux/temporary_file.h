// SPDX-License-Identifier: MIT
// The new report's file on Linux, from its making to its taking the
// report's place: made unnamed where the system can, so that a run killed
// before the end leaves nothing (else under a fresh dot name beside the
// report), written and flushed, given a name, and renamed onto the
// report's. Whichever way the run leaves, the name goes with the object
// unless the file took the report's place; a run ended by a signal while
// the file has a name removes it too (removal_on_signal).
#pragma once

#include <string>

#include "descriptor.h"

class TemporaryFile {
 public:
  // Makes the file in the folder, beside the report named report; withProc
  // says that /proc is there to name an unnamed file through. error() says
  // why it could not be made.
  TemporaryFile(int folder, const std::string& report, bool withProc);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // 0, or the errno of its making.
  int error() const { return error_; }
  int descriptor() const { return file_.get(); }
  // Writes the bytes and flushes them to disk, so that after a power cut
  // the report is the earlier one or the new one, never a mix; returns 0 or
  // errno.
  int writeAndFlush(const std::string& bytes);
  // Gives an unnamed file its name, and closes it; returns 0 or errno.
  int linkAndClose();
  // Renames it onto the report's name; returns 0 or errno.
  int putInPlace();

 private:
  // The file has this name in the folder from now on.
  void named(const std::string& name);

  int folder_;
  std::string report_;
  Descriptor file_;
  std::string name_;  // its name in the folder, while it has one
  int error_ = 0;
};
