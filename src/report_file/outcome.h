// SPDX-License-Identifier: MIT
// How writing the report turned out, in the terms that both systems'
// writers share.
#pragma once

// Said after the error where the report was emptied and not written whole.
inline constexpr char kPartWritten[] = "the report may be part-written";

// How replacing the report went.
enum class Replaced {
  kDone,     // the new report is in place
  kInPlace,  // nothing changed: the file opened at the start is to be written in place
  kByName,   // the rename was refused once that file was let go: the report is to be
             // written in place by its name, as a plain open would write it then
};
