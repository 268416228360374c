// SPDX-License-Identifier: MIT
#include "in_place.h"

#include <algorithm>
#include <cstdint>

#include "call.h"
#include "handle.h"
#include "seam.h"

namespace {

// The earlier report's bytes that writing in place covers, no more than the
// new report's size, kept so that they can be put back.
struct EarlierBytes {
  bool kept = false;  // the file was opened for reading too, and read
  std::string bytes;
  std::uint64_t size = 0;  // the earlier report's whole size
};

// Keeps the earlier bytes that covered new bytes will write over, where the
// file may be read; returns 0 or the Windows error.
DWORD keepEarlier(HANDLE file, bool readable, std::size_t covered, EarlierBytes& earlier) {
  LARGE_INTEGER size = {};
  if (const DWORD error = attempt(step::kKeep, 0, [&] { return GetFileSizeEx(file, &size) != 0; });
      error != 0) {
    return error;
  }
  earlier.size = static_cast<std::uint64_t>(size.QuadPart);
  // An empty report, such as the one the run made, has nothing to read.
  earlier.kept = earlier.size == 0;
  if (!readable || earlier.kept) return 0;
  earlier.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(earlier.size, covered)));
  std::size_t done = 0;
  while (done < earlier.bytes.size()) {
    OVERLAPPED where = positionAt(done);
    const DWORD chunk = static_cast<DWORD>(std::min(earlier.bytes.size() - done, mostPerCall()));
    DWORD got = 0;
    if (const DWORD error =
            attempt(step::kKeep, 0,
                    [&] { return ReadFile(file, &earlier.bytes[done], chunk, &got, &where) != 0; });
        error != 0) {
      return error;
    }
    if (got == 0) break;
    done += got;
  }
  earlier.bytes.resize(done);
  earlier.kept = true;
  return 0;
}

// Makes sure of the room for size bytes, so that writing does not stop
// half-way for want of it. Only a full disk fails it; a file system that
// cannot reserve leaves it to the writing.
DWORD reserve(HANDLE file, std::uint64_t size) {
  FILE_ALLOCATION_INFO room = {};
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  const DWORD error = attempt(step::kReserve, 0, [&] {
    return SetFileInformationByHandle(file, FileAllocationInfo, &room, sizeof room) != 0;
  });
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? error : 0;
}

// Cuts the file, or lengthens it, to size; returns 0 or the Windows error.
// Windows refuses while another program has the file mapped.
DWORD cutTo(HANDLE file, std::uint64_t size, const char* name) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return attempt(name, 0, [&] {
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
  });
}

// Puts the earlier report back after writing in place failed: its kept
// bytes over the new ones, and its size. Returns whether it is back whole.
bool putBack(HANDLE file, const EarlierBytes& earlier) {
  return earlier.kept && writeAt(file, earlier.bytes, 0, step::kPutBack) == 0 &&
         cutTo(file, earlier.size, step::kPutBack) == 0;
}

}  // namespace

InPlace writeInPlace(HANDLE file, bool readable, const std::string& bytes) {
  EarlierBytes earlier;
  InPlace result;
  result.error = keepEarlier(file, readable, bytes.size(), earlier);
  if (result.error == 0 && bytes.size() > earlier.size) {
    result.error = reserve(file, bytes.size());
  }
  // Earlier bytes that were not kept cannot be put back: the file is cut
  // first, as fopen cuts it, so that where cutting is refused (a mapping)
  // the earlier report stays whole.
  const bool cutFirst = !earlier.kept && earlier.size > bytes.size();
  if (result.error == 0 && cutFirst) result.error = cutTo(file, bytes.size(), step::kCut);
  if (result.error != 0) return result;
  std::size_t written = 0;
  result.error = writeAt(file, bytes, 0, step::kInPlaceWrite, &written);
  if (result.error == 0 && !cutFirst && earlier.size > bytes.size()) {
    result.error = cutTo(file, bytes.size(), step::kCut);
  }
  if (result.error != 0 && (written > 0 || cutFirst)) result.torn = !putBack(file, earlier);
  return result;
}
