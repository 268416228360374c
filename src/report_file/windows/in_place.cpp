// SPDX-License-Identifier: MIT
#include "in_place.h"

#include "handle.h"

Written writeInPlace(HANDLE file, const std::string& bytes) {
  // Emptied first, as fopen empties it as it opens it: a program that has
  // the file mapped into memory refuses that, and the report stays whole.
  FILE_END_OF_FILE_INFO end = {};
  const DWORD emptied = attempt(step::kCut, 0, [&] {
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
  });
  if (emptied != 0) return {emptied, false};
  const DWORD error = writeFromStart(file, bytes, step::kInPlaceWrite);
  return {error, error != 0};
}
