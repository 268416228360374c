// SPDX-License-Identifier: MIT
#include "choice.h"

Way choose(const Facts& facts) {
  if (facts.whereUnknown) return Way::kInPlace;     // only the opened file can be reached
  if (facts.linked) return Way::kInPlace;           // every name shows the new report
  if (facts.keptOnlyInPlace) return Way::kInPlace;  // a new file would not carry them
  if (facts.labelled) return Way::kInPlace;         // nor the label
  return Way::kReplace;
}

bool keepsTheEarlierReport(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILE_EXISTS:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return false;
    default:
      return true;
  }
}

DWORD newReportAttributes(DWORD earlier) {
  constexpr DWORD kGiven =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  return (earlier & kGiven) | FILE_ATTRIBUTE_ARCHIVE;
}
