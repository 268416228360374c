// SPDX-License-Identifier: MIT
// A link is told by where the opened file is: not under the report's name
// in the report's folder. Then the file it leads to gets the report, by the
// path that Windows gives it; otherwise the name is used as it is, relative
// to the working folder where it is relative. Where Windows cannot say
// where the file is (Wine past MAX_PATH, some network file systems), or
// says it wrongly, the report is written in place, by the name, where fopen
// would write.
#include "report_target_windows.h"

#include "handle_windows.h"
#include "report_seam_windows.h"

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

// The volume and index of an open file; false where Windows cannot say.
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

// Where the opened file is, given its handle: the name itself, the path of
// the file a link leads to, or unknown.
ReportTarget locate(const std::wstring& name, HANDLE opened) {
  BY_HANDLE_FILE_INFORMATION info = {};
  const std::wstring file = finalPath(opened);
  const std::wstring expected = pathIfNoLink(name);
  if (!identityOf(opened, info) || file.empty() || expected.empty()) return {name, false};
  // Exactly, letter case included: in a folder that tells case apart (one
  // made by WSL, or so set by fsutil), a link to the same name in another
  // case is a link; in one that ignores case, the file's own spelling is
  // kept this way.
  if (file == expected) return {name};
  // The path must lead back to the very file that was opened: Wine, for
  // one, drops a trailing dot from a folder's name in it.
  const Handle reached = openToLook(file);
  BY_HANDLE_FILE_INFORMATION there = {};
  if (reached.valid() && identityOf(reached.get(), there) && sameFile(there, info)) return {file};
  return {name, false};
}

}  // namespace

std::wstring folderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? L"" : path.substr(0, separator + 1);
}

ReportTarget findReportTarget(const std::wstring& name) {
  // As fopen opens it for writing: a read-only report or a folder in its
  // place is refused now, and a missing report (or link target) is made.
  Handle opened;
  const DWORD error = retried(step::kOpen, kDeniedStays, [&] {
    opened = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    return opened.valid();
  });
  if (error != 0) return {name, true, error};
  return locate(name, opened.get());
}
