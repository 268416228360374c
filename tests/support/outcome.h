// SPDX-License-Identifier: MIT
// What became of the file that the report's name leads to, as the tests of
// both systems tell it: by its identity (device and inode, or volume and
// index) and its bytes before and after the run.
#pragma once

enum class Outcome {
  kReplaced,        // another file stands there now, with the new report
  kWrittenInPlace,  // the same file, with the new report
  kKept,            // the same file with the same bytes, or still none
  kMade,            // none stood there, and one does now
  kTorn,            // the same file, with neither report whole
  kNotTold,      // no regular file is there (a device, a stream, a mount that looking would make)
  kAsPlainOpen,  // whatever a plain open, write and close by the same user leaves (Linux rows)
};
