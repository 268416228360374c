// SPDX-License-Identifier: MIT
// The file is opened with the right to delete it before it gets the
// report's access control list, and that handle stays open until the file
// is in place or removed: a list that withholds deleting (a deny-delete
// entry, or plain Read and Write) cannot stop the rename through the handle,
// nor the removal of a file that is not needed any more.
#include "temporary_file.h"

#include <aclapi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "call.h"
#include "seam.h"

namespace {

// A short name, so that a folder as deep as Windows lets the report be has
// room for it.
std::wstring temporaryName(int attempt) {
  const DWORD mixed = GetTickCount() ^ (GetCurrentProcessId() << 12) ^ static_cast<DWORD>(attempt);
  wchar_t digits[9] = {};
  for (int at = 7; at >= 0; --at) digits[7 - at] = L"0123456789abcdef"[(mixed >> (4 * at)) & 15];
  return std::wstring(L"~vn") + digits + L".tmp";
}

// Renames the open file to path through its handle, replacing what stands
// there. The path is a Windows path, relative to the working folder or
// full, as the system reads it for this call.
bool renameOpenFile(HANDLE file, const std::wstring& path) {
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFO, FileName) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t))) != 0;
}

// Whether the system has no rename through a handle here (an older Windows,
// some network file systems): then the file is moved by name. A rename that
// fails without saying why counts as one, as Wine does not always say.
bool unimplemented(DWORD error) {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == kNoErrorGiven;
}

// Whether the user may delete the file at path, which replacing it needs: a
// refusal by its access control list stays, a moment's hold passes.
bool mayDelete(const std::wstring& path) {
  Handle file;
  return attempt(step::kDeleteRight, 0, [&] {
           file = Handle(CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
           return file.valid();
         }) != ERROR_ACCESS_DENIED;
}

// The access control list of the open file from and whether it is
// protected; returns 0 or the Windows error. descriptor holds the list until
// freed.
DWORD readList(HANDLE from, PACL& list, PSECURITY_DESCRIPTOR& descriptor, bool& isProtected) {
  DWORD error = attempt(step::kSecurity, 0, [&] {
    const DWORD read = GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &list, nullptr, &descriptor);
    SetLastError(read);
    return read == ERROR_SUCCESS;
  });
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (error == 0) {
    error = attempt(step::kSecurity, 0, [&] {
      return GetSecurityDescriptorControl(descriptor, &control, &revision) != 0;
    });
  }
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  return error;
}

// Marks the open file to be deleted when its handle closes, or not.
bool markForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

}  // namespace

TemporaryFile::TemporaryFile(const std::wstring& folder) {
  error_ = ERROR_FILE_EXISTS;
  for (int tries = 0; tries < 100 && error_ == ERROR_FILE_EXISTS; ++tries) {
    path_ = folder + temporaryName(tries);
    error_ = attempt(step::kTemporary, 0, [&] {
      // Shared for deleting only: a move by name while it is open.
      handle_ = Handle(
          CreateFileW(path_.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | WRITE_DAC | DELETE,
                      FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      return handle_.valid();
    });
  }
  if (error_ != 0) {
    path_.clear();
    return;
  }
  // Deleted when its handle closes, until just before it is put in place:
  // a run that is killed, its handles closed by Windows, leaves nothing.
  markForDeletion(handle_.get(), true);
}

TemporaryFile::~TemporaryFile() { remove(); }

// Through its handle, which holds the right to delete it; by name only
// where that fails.
void TemporaryFile::remove() {
  if (handle_.valid()) {
    if (markForDeletion(handle_.get(), true)) path_.clear();
    handle_.closeNow();
  }
  if (!path_.empty()) {
    attempt(step::kRemoveByName, 0, [&] { return DeleteFileW(path_.c_str()) != 0; });
  }
  path_.clear();
}

DWORD TemporaryFile::copySecurity(HANDLE from, DWORD attributes) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool isProtected = false;
  DWORD error = readList(from, list, descriptor, isProtected);
  if (error == 0) {
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = attempt(step::kSecurity, 0, [&] {
      const DWORD set =
          SetSecurityInfo(handle_.get(), SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
      SetLastError(set);
      return set == ERROR_SUCCESS;
    });
  }
  LocalFree(descriptor);
  FILE_BASIC_INFO basic = {};  // times left as they are
  basic.FileAttributes = attributes;
  if (error == 0) {
    error = attempt(step::kSecurity, 0, [&] {
      return SetFileInformationByHandle(handle_.get(), FileBasicInfo, &basic, sizeof basic) != 0;
    });
  }
  return error;
}

DWORD TemporaryFile::attributes() const {
  FILE_BASIC_INFO basic = {};
  const bool read =
      GetFileInformationByHandleEx(handle_.get(), FileBasicInfo, &basic, sizeof basic) != 0;
  return (read ? basic.FileAttributes : 0) | seamAnswer(step::kTemporaryAttributes, 0);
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

// Renamed through its handle; where the system has no such rename, moved
// by name while the handle stays open, so that a move refused by the
// copied access control list still leaves the file to be removed through
// the handle.
DWORD TemporaryFile::putInPlace(const std::wstring& target) {
  const auto deniedMayPass = [&] { return mayDelete(target); };
  if (!markForDeletion(handle_.get(), false)) return lastFailure();
  DWORD error =
      retried(step::kRename, deniedMayPass, [&] { return renameOpenFile(handle_.get(), target); });
  if (unimplemented(error)) {
    error = retried(step::kMove, deniedMayPass, [&] {
      return MoveFileExW(path_.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
  }
  if (error != 0) return error;
  path_.clear();
  handle_.closeNow();  // the new report is in place: its handle closing changes nothing
  return 0;
}
