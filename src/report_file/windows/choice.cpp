// SPDX-License-Identifier: MIT
#include "choice.h"

namespace windows_writer {

Way choose(const Facts& facts) {
  if (facts.whereUnknown) return Way::kInPlace;  // only the opened file can be reached
  if (facts.linked) return Way::kInPlace;        // every name shows the new report
  return Way::kReplace;
}

bool mayTakeItsPlace(const Kept& report, const Kept& made) {
  constexpr DWORD kSetByWriting = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
  return (report.attributes & ~kSetByWriting) == (made.attributes & ~kSetByWriting) &&
         !report.security.empty() && report.security == made.security;
}

}  // namespace windows_writer
