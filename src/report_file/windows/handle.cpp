// SPDX-License-Identifier: MIT
#include "handle.h"

#include <algorithm>
#include <cstdint>

#include "seam.h"

Handle openToLook(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

namespace {

// The most that one WriteFile is given at a time, or less where the tests'
// seam says so.
std::size_t mostPerCall() {
  constexpr std::size_t kMostPerCall = std::size_t{1} << 30;
  const unsigned long piece = seamAnswer(step::kPiece, 0);
  return piece != 0 ? piece : kMostPerCall;
}

}  // namespace

DWORD writeFromStart(HANDLE file, const std::string& bytes, const char* name) {
  std::size_t done = 0;
  DWORD error = 0;
  for (int piece = 0; error == 0 && done < bytes.size(); ++piece) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, mostPerCall()));
    // At this offset, whatever the handle's own position.
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(done);
    where.OffsetHigh = static_cast<DWORD>(std::uint64_t{done} >> 32);
    DWORD took = 0;
    error = attempt(name, piece, [&] {
      return WriteFile(file, bytes.data() + done, chunk, &took, &where) != 0;
    });
    if (error == 0 && took == 0) error = ERROR_WRITE_FAULT;
    done += took;
  }
  return error;
}
