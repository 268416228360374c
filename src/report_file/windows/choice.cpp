// SPDX-License-Identifier: MIT
#include "choice.h"

namespace windows_writer {

Way choose(const Facts& facts) {
  if (facts.whereUnknown) return Way::kInPlace;     // only the opened file can be reached
  if (facts.linked) return Way::kInPlace;           // every name shows the new report
  if (facts.keptOnlyInPlace) return Way::kInPlace;  // a new file would not carry them
  if (facts.labelled) return Way::kInPlace;         // nor the label
  return Way::kReplace;
}

DWORD newReportAttributes(DWORD earlier) {
  constexpr DWORD kGiven =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  return (earlier & kGiven) | FILE_ATTRIBUTE_ARCHIVE;
}

}  // namespace windows_writer
