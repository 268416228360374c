// SPDX-License-Identifier: MIT
#include "handle.h"

#include <algorithm>

#include "seam.h"

Handle openToLook(const std::wstring& path, DWORD more) {
  return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | more, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::size_t mostPerCall() {
  const unsigned long piece = seamAnswer(step::kPiece, 0);
  return piece != 0 ? piece : kMostPerCall;
}

DWORD writeAt(HANDLE file, const std::string& bytes, std::uint64_t offset, const char* name,
              std::size_t* written) {
  std::size_t done = 0;
  DWORD error = 0;
  for (int piece = 0; error == 0 && done < bytes.size(); ++piece) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, mostPerCall()));
    OVERLAPPED where = positionAt(offset + done);
    DWORD took = 0;
    error = attempt(name, piece, [&] {
      return WriteFile(file, bytes.data() + done, chunk, &took, &where) != 0;
    });
    if (error == 0 && took == 0) error = ERROR_WRITE_FAULT;
    done += took;
  }
  if (written != nullptr) *written = done;
  return error;
}
