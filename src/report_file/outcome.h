// SPDX-License-Identifier: MIT
// How writing the report turned out, in the terms that both systems'
// writers share.
#pragma once

// Said after the error where writing in place failed and the earlier report
// could not be put back whole.
inline constexpr char kNotPutBack[] = "the earlier report could not be put back whole";

// How replacing the report went; Error is the system's error code.
template <typename Error>
struct Replaced {
  enum Result {
    kDone,     // the new report is in place
    kRefused,  // the system refused a step: nothing changed, the report is to be written in place
    kFailed,   // writing failed: nothing changed, the earlier report is to be kept
  } result;
  Error error;
};
