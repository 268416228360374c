// SPDX-License-Identifier: MIT
#include "temporary_file.h"

#include <aclapi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace {

// A short name, so that a folder as deep as Windows lets the report be has
// room for it.
std::wstring temporaryName(int attempt) {
  wchar_t name[16] = {};
  swprintf(name, 16, L"~vn%08lx.tmp",
           static_cast<unsigned long>(GetTickCount() ^ (GetCurrentProcessId() << 12) ^ attempt));
  return name;
}

// Marks the open file to be deleted when its handle closes (the seam's try
// 0), or takes the mark off (try 1).
bool markForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return attempt(step::kMark, deleted ? 0 : 1, [&] {
           return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                             sizeof disposition) != 0;
         }) == 0;
}

// Renames the open file to path through its handle, replacing what stands
// there.
bool renameOpenFile(HANDLE file, const std::wstring& path) {
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFO, FileName) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t))) != 0;
}

}  // namespace

windows_writer::Kept keptBy(HANDLE file, const char* step) {
  windows_writer::Kept kept;
  FILE_BASIC_INFO basic = {};
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0) {
    kept.attributes = basic.FileAttributes | seamAnswer(step, 0);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = attempt(step::kSecurity, 0, [&] {
    SetLastError(GetSecurityInfo(file, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                 nullptr, nullptr, nullptr, nullptr, &descriptor));
    return GetLastError() == ERROR_SUCCESS;
  });
  const std::unique_ptr<void, decltype(&LocalFree)> freed(descriptor, LocalFree);
  if (read == 0) {
    kept.security.assign(static_cast<const char*>(descriptor),
                         GetSecurityDescriptorLength(descriptor));
  }
  return kept;
}

TemporaryFile::TemporaryFile(const std::wstring& folder) {
  error_ = ERROR_FILE_EXISTS;
  for (int tries = 0; tries < 100 && error_ == ERROR_FILE_EXISTS; ++tries) {
    path_ = folder + temporaryName(tries);
    error_ = attempt(step::kTemporary, 0, [&] {
      handle_.reset(CreateFileW(path_.c_str(),
                                GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE, 0,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      return handle_.valid();
    });
  }
  // Deleted when its handle closes, until just before it is put in place:
  // a run that is killed, its handles closed by Windows, leaves nothing.
  if (error_ == 0 && !markForDeletion(handle_.get(), true)) error_ = lastFailure();
}

TemporaryFile::~TemporaryFile() {
  if (!handle_.valid()) return;
  const bool marked = markForDeletion(handle_.get(), true);
  handle_.closeNow();
  if (!marked) DeleteFileW(path_.c_str());
}

// On disk before it takes the report's place: after a power cut the report
// is the earlier one or the new one, never a mix.
DWORD TemporaryFile::writeAndFlush(const std::string& bytes) {
  DWORD error = writeFromStart(handle_.get(), bytes, step::kWrite);
  if (error == 0) {
    error = attempt(step::kFlush, 0, [&] { return FlushFileBuffers(handle_.get()) != 0; });
  }
  return error;
}

DWORD TemporaryFile::putInPlace(const std::wstring& path) {
  if (!markForDeletion(handle_.get(), false)) return lastFailure();
  const DWORD error = retried(step::kRename, [&] { return renameOpenFile(handle_.get(), path); });
  if (error == 0) handle_.closeNow();  // in place: its handle closing changes nothing
  return error;
}
