// SPDX-License-Identifier: MIT
// The report's file is held open from the start of the run to its end, so
// that the report goes to the file that was opened, whatever another
// program does with its name meanwhile. A link is told by where the opened
// file is: not under the report's name in the report's folder. Then the
// file it leads to is named by the path that Windows gives it; otherwise
// the name is used as it is, relative to the working folder where it is
// relative. Where Windows cannot say where the file is (Wine past MAX_PATH,
// some network file systems), or says it wrongly, the opened file is
// written in place, as fopen would write it.
#include "path.h"

#include "handle.h"
#include "seam.h"

namespace {

// The full path of an open file or folder, links followed, in the form that
// starts with \\?\ and that no later call normalises again; "" where
// Windows cannot say.
std::wstring finalPath(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (size == 0) return L"";
    if (size < path.size()) return path.substr(0, size);
    path.resize(size);
  }
}

// The volume and index of an open file; false where Windows cannot say (as
// of a file open for writing alone, which may not read its attributes).
bool identityOf(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(file, &info) != 0;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// Where the opened file would be if name were no link: the folder's full
// path and the name's last part; "" where Windows cannot say.
std::wstring pathIfNoLink(const std::wstring& name) {
  const std::wstring folderName = folderOf(name);
  const Handle folder(CreateFileW(folderName.empty() ? L"." : folderName.c_str(),
                                  FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring path = folder.valid() ? finalPath(folder.get()) : L"";
  if (path.empty()) return path;
  if (path.back() != L'\\') path += L'\\';
  return path + name.substr(folderName.size());
}

// Where the opened file is: the name itself, the path of the file a link
// leads to, or unknown; sets target's path, known and identity.
void locate(const std::wstring& name, ReportTarget& target) {
  target.path = name;
  const std::wstring file = finalPath(target.file.get());
  const std::wstring expected = pathIfNoLink(name);
  target.known =
      identityOf(target.file.get(), target.identity) && !file.empty() && !expected.empty();
  // Exactly, letter case included: in a folder that tells case apart (one
  // made by WSL, or so set by fsutil), a link to the same name in another
  // case is a link; in one that ignores case, the file's own spelling is
  // kept this way.
  if (!target.known || file == expected) return;
  // The path must lead back to the very file that was opened: Wine, for
  // one, drops a trailing dot from a folder's name in it.
  target.path = file;
  target.known = stillAt(target);
  if (!target.known) target.path = name;
}

}  // namespace

std::wstring folderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? L"" : path.substr(0, separator + 1);
}

DWORD openToWrite(const std::wstring& path, DWORD disposition, const char* name, Handle& file,
                  bool& looks) {
  const auto open = [&](DWORD access) {
    file = Handle(CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid();
  };
  bool readRefused = false;
  int readTries = 0;
  const auto openOnce = [&] {
    if (!readRefused) {
      const DWORD both = attempt(step::kLookRight, readTries++, [&] {
        return open(GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL);
      });
      if (both == 0) return true;
      readRefused = !transient(both) || both == ERROR_ACCESS_DENIED;
      SetLastError(both);
      if (!readRefused) return false;  // waited out as a hold on the file
    }
    return open(GENERIC_WRITE);
  };
  DWORD error = retried(name, kDeniedStays, openOnce);
  if (error != 0 && !readRefused && transient(error)) {
    readRefused = true;  // kept from looking all the while
    error = attempt(name, 0, [&] { return open(GENERIC_WRITE); });
  }
  looks = error == 0 && !readRefused;
  return error;
}

ReportTarget openReportTarget(const std::wstring& name) {
  // As fopen opens it for writing: a read-only report or a folder in its
  // place is refused now, and a missing report (or link target) is made.
  // Shared with anyone, so that holding it keeps no other program out.
  ReportTarget target;
  target.error = openToWrite(name, OPEN_ALWAYS, step::kOpen, target.file, target.looks);
  if (target.error != 0) {
    target.path = name;
    return target;
  }
  locate(name, target);
  return target;
}

bool stillAt(const ReportTarget& target) {
  const Handle there = openToLook(target.path);
  BY_HANDLE_FILE_INFORMATION info = {};
  return there.valid() && GetFileInformationByHandle(there.get(), &info) != 0 &&
         sameFile(info, target.identity);
}
