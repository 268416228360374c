// SPDX-License-Identifier: MIT
#include "in_place_windows.h"

#include <algorithm>
#include <cstdint>

#include "call_windows.h"
#include "handle_windows.h"
#include "report_seam_windows.h"

namespace {

// The earlier report's bytes that writing in place covers, no more than the
// new report's size, kept so that they can be put back.
struct EarlierBytes {
  bool kept = false;  // the file was opened for reading too, and read
  std::string bytes;
  std::uint64_t size = 0;  // the earlier report's whole size
};

// Opens the report for writing, and for reading too where the user may
// read it, so that its earlier bytes can be kept; a moment's hold by
// another program is waited out.
DWORD openToWrite(const std::wstring& path, Handle& file, bool& readable) {
  return retried(step::kInPlaceOpen, kDeniedStays, [&] {
    const auto open = [&](DWORD access) {
      return Handle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    readable = attempt(step::kReadRight, 0, [&] {
                 file = open(GENERIC_READ | GENERIC_WRITE);
                 return file.valid();
               }) == 0;
    if (!readable) file = open(GENERIC_WRITE);
    return file.valid();
  });
}

// Keeps the earlier bytes that covered new bytes will write over, where the
// file may be read; returns 0 or the Windows error.
DWORD keepEarlier(HANDLE file, bool readable, std::size_t covered, EarlierBytes& earlier) {
  LARGE_INTEGER size = {};
  if (const DWORD error = attempt(step::kKeep, 0, [&] { return GetFileSizeEx(file, &size) != 0; });
      error != 0) {
    return error;
  }
  earlier.size = static_cast<std::uint64_t>(size.QuadPart);
  if (!readable) return 0;
  earlier.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(earlier.size, covered)));
  std::size_t done = 0;
  while (done < earlier.bytes.size()) {
    OVERLAPPED where = positionAt(done);
    const DWORD chunk = static_cast<DWORD>(std::min(earlier.bytes.size() - done, kMostPerCall));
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

InPlace writeInPlace(const std::wstring& path, const std::string& bytes) {
  Handle file;
  bool readable = false;
  EarlierBytes earlier;
  InPlace result;
  result.error = openToWrite(path, file, readable);
  if (result.error == 0) result.error = keepEarlier(file.get(), readable, bytes.size(), earlier);
  if (result.error == 0 && bytes.size() > earlier.size) {
    result.error = reserve(file.get(), bytes.size());
  }
  if (result.error != 0) return result;
  std::size_t written = 0;
  result.error = writeAt(file.get(), bytes, 0, step::kInPlaceWrite, &written);
  if (result.error == 0 && earlier.size > bytes.size()) {
    result.error = cutTo(file.get(), bytes.size(), step::kCut);
  }
  if (result.error != 0 && written > 0) result.torn = !putBack(file.get(), earlier);
  if (const DWORD closed = file.closeNow(); result.error == 0) result.error = closed;
  return result;
}
