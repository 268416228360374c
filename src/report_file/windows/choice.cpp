// SPDX-License-Identifier: MIT
#include "choice.h"

namespace windows_writer {

Way choose(const Facts& facts) {
  if (facts.outOfSight) return Way::kInPlace;    // a new file could lose what it had
  if (facts.whereUnknown) return Way::kInPlace;  // only the opened file can be reached
  if (facts.linked) return Way::kInPlace;        // every name shows the new report
  return Way::kReplace;
}

bool mayTakeItsPlace(const Kept& report, const Kept& made) {
  constexpr DWORD kSetByWriting = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
  return (report.attributes & ~kSetByWriting) == (made.attributes & ~kSetByWriting) &&
         !report.security.empty() && report.security == made.security;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
  const auto same = [](FILETIME a, FILETIME b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
  };
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow &&
         same(one.ftCreationTime, other.ftCreationTime) &&
         same(one.ftLastWriteTime, other.ftLastWriteTime) &&
         one.nFileSizeLow == other.nFileSizeLow && one.nFileSizeHigh == other.nFileSizeHigh;
}

}  // namespace windows_writer
