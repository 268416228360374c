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

TemporaryFile::TemporaryFile(const std::wstring& folder) : folder_(folder) {
  error_ = ERROR_FILE_EXISTS;
  // Deleted when its handle closes, from its making on: a run that is
  // killed, its handles closed by Windows (or Wine's server), leaves
  // nothing. Shared for deleting alone, which its second name's rename
  // needs.
  for (int tries = 0; tries < 100 && error_ == ERROR_FILE_EXISTS; ++tries) {
    path_ = folder + temporaryName(tries);
    error_ = attempt(step::kTemporary, 0, [&] {
      handle_.reset(CreateFileW(path_.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      return handle_.valid();
    });
  }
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

DWORD TemporaryFile::nameAgain() {
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int tries = 0; tries < 100 && error == ERROR_ALREADY_EXISTS; ++tries) {
    second_ = folder_ + temporaryName(tries + 1);
    error = attempt(step::kLink, 0,
                    [&] { return CreateHardLinkW(second_.c_str(), path_.c_str(), nullptr) != 0; });
    if (error == ERROR_FILE_EXISTS) error = ERROR_ALREADY_EXISTS;
  }
  if (error != 0) second_.clear();
  return error;
}

DWORD TemporaryFile::putInPlace(const std::wstring& path) {
  // The second name's handle asks for deleting alone and shares all, so that
  // the first handle's writing stands in its way nowhere.
  const Handle named(CreateFileW(second_.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD error =
      named.valid() ? retried(step::kRename, [&] { return renameOpenFile(named.get(), path); })
                    : lastFailure();
  if (error == 0) second_.clear();
  return error;
}

TemporaryFile::~TemporaryFile() {
  if (!second_.empty()) DeleteFileW(second_.c_str());
}
