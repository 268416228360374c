// SPDX-License-Identifier: MIT
// The report's file on Windows. Paths go through the wide-character calls
// only, never the ANSI code page, so that a folder of any name and depth
// gets its report. The report is opened as the C runtime's fopen would open
// it, and held open to the end (path). Its bytes are kept until commit(),
// which gathers what is known of the opened file, chooses a way (choice)
// and acts: a temporary file beside it takes its place (temporary_file), or
// the opened file is written in place (in_place), as fopen would write it.
#include "report_file/report_file.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "choice.h"
#include "handle.h"
#include "in_place.h"
#include "path.h"
#include "report_file/outcome.h"
#include "seam.h"
#include "temporary_file.h"

namespace {

// The error of a reopen by name that reached another file than the one
// opened at the start, which the run then leaves as it is: a code of the
// range Windows leaves to programs, as kNoErrorGiven is.
constexpr DWORD kNameGivenAway = 0x20000002;

// How a Windows error that a run may meet is said: by the errno whose words
// say it, or, where none does, in English words of varnolet's own with the
// number, so that a message reads right in any console, code page and file.
// Any other error is EIO, said by its number.
struct Said {
  DWORD error;
  int code;
  const char* words;  // nullptr: the errno's words
};
constexpr Said kSaid[] = {
    {ERROR_ACCESS_DENIED, EACCES, nullptr},
    {ERROR_WRITE_PROTECT, EACCES, nullptr},
    {ERROR_FILE_NOT_FOUND, ENOENT, nullptr},
    {ERROR_PATH_NOT_FOUND, ENOENT, nullptr},
    {ERROR_DISK_FULL, ENOSPC, nullptr},
    {ERROR_HANDLE_DISK_FULL, ENOSPC, nullptr},
    {ERROR_FILE_TOO_LARGE, EFBIG, nullptr},
    {ERROR_WRITE_FAULT, EIO, nullptr},
    {ERROR_SHARING_VIOLATION, EIO, "The file is in use by another program"},
    {ERROR_LOCK_VIOLATION, EIO, "Part of the file is locked by another program"},
    {ERROR_USER_MAPPED_FILE, EIO, "The file is mapped into memory by another program"},
    {ERROR_IO_DEVICE, EIO, "The device reported an I/O error"},
    {ERROR_CRC, EIO, "The device reported a data error"},
    {ERROR_NOT_READY, EIO, "The device is not ready"},
    {ERROR_NETNAME_DELETED, EIO, "The network share is not available"},
    {ERROR_UNEXP_NET_ERR, EIO, "The network share is not available"},
    {ERROR_BAD_NETPATH, EIO, "The network share is not available"},
    {kNoErrorGiven, EIO, "Windows failed without saying why"},
    {kNameGivenAway, EIO, "The report's name was given to another file during the run"},
};

const Said* saidOf(DWORD error) {
  for (const Said& said : kSaid) {
    if (said.error == error) return &said;
  }
  return nullptr;
}

int errnoOf(DWORD error) {
  const Said* said = saidOf(error);
  return error == 0 ? 0 : said != nullptr ? said->code : EIO;
}

std::wstring widened(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

using windows_writer::Facts;
using windows_writer::Way;

}  // namespace

struct ReportFile::State {
  std::wstring path;                     // the report's name
  Handle file;                           // the file it led to, held open from the start
  bool looks = false;                    // file may read its attributes and access control list
  std::string bytes;                     // the report, in text mode (CR LF), kept until commit()
  BY_HANDLE_FILE_INFORMATION held = {};  // what the opened file was as it was let go
  DWORD error = 0;      // the Windows error of the first failure; 0 while all went well
  bool partly = false;  // the report may be part-written

  // What is known of the opened file now, at the end of the run: a second
  // name made meanwhile counts.
  Facts gather() const {
    Facts facts;
    facts.outOfSight = underWine();
    BY_HANDLE_FILE_INFORMATION info = {};
    facts.whereUnknown =
        !looks || !standsAtName(file.get(), path) || !GetFileInformationByHandle(file.get(), &info);
    facts.linked = info.nNumberOfLinks > 1;
    return facts;
  }

  // Puts a new file with the bytes in the report's place, where it has what
  // the report has (no access control list or attribute of the report's
  // own). A step that does not go through leaves the report as it was and
  // no temporary file behind, and the report is written in place. The
  // opened report is let go just before the rename, since Windows (and
  // Wine) replaces no file that is open, once its name still leads to it
  // and it has no other name.
  Replaced replace() {
    TemporaryFile made(folderOf(path));
    DWORD step = made.error();
    if (step == 0 &&
        !windows_writer::mayTakeItsPlace(keptBy(file.get(), step::kAttributes),
                                         keptBy(made.handle(), step::kTemporaryAttributes))) {
      return Replaced::kInPlace;
    }
    if (step == 0) step = made.writeAndFlush(bytes);
    if (step == 0) step = made.nameAgain();
    if (step != 0 || !stillAt(file.get(), path, held) || held.nNumberOfLinks != 1) {
      return Replaced::kInPlace;
    }
    file.closeNow();
    return made.putInPlace(path) == 0 ? Replaced::kDone : Replaced::kByName;
  }

  // Writes the file opened at the start in place, as fopen would have
  // written it, and closes it.
  void writeOpenedReport() {
    const Written written = writeInPlace(file.get(), bytes);
    const DWORD closed = file.closeNow();
    error = written.error != 0 ? written.error : closed;
    partly = written.partly || (written.error == 0 && closed != 0);
  }

  // Where the rename was refused once the opened report was let go: the
  // report is opened again by its name and written in place, where the name
  // still leads to the file opened at the start, unchanged. Another file
  // there is left as it is, and the run says so.
  void writeByName() {
    error = openToWrite(path, step::kReopen, file, looks);
    BY_HANDLE_FILE_INFORMATION now = {};
    if (error == 0 &&
        (!GetFileInformationByHandle(file.get(), &now) || !windows_writer::sameFile(now, held))) {
      file.closeNow();
      error = kNameGivenAway;
    }
    if (error == 0) writeOpenedReport();
  }
};

// Opened as fopen opens it for writing, but not emptied: a read-only report
// or a folder in its place is refused now, and a missing report (or link
// target) is made.
ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.path = widened(path);
  state.error = openToWrite(state.path, step::kOpen, state.file, state.looks);
}

ReportFile::~ReportFile() = default;

// Text mode, as the C runtime writes it: each newline reaches the file as
// CR LF.
void ReportFile::write(const char* bytes, std::size_t size) {
  State& state = *state_;
  if (state.error != 0) return;
  for (std::size_t at = 0; at < size; ++at) {
    if (bytes[at] == '\n') state.bytes += '\r';
    state.bytes += bytes[at];
  }
}

int ReportFile::commit() {
  State& state = *state_;
  if (state.error != 0) return errnoOf(state.error);
  if (windows_writer::choose(state.gather()) == Way::kReplace) {
    switch (state.replace()) {
      case Replaced::kDone:
        return 0;
      case Replaced::kByName:
        state.writeByName();
        return errnoOf(state.error);
      case Replaced::kInPlace:
        break;
    }
  }
  state.writeOpenedReport();
  return errnoOf(state.error);
}

std::string ReportFile::reason() const {
  const DWORD error = state_->error;
  const Said* said = saidOf(error);
  const std::string number = "Windows error " + std::to_string(error);
  const std::string words = said == nullptr          ? number
                            : said->words == nullptr ? std::strerror(said->code)
                                                     : said->words + (" (" + number + ")");
  return state_->partly ? words + " (" + kPartWritten + ")" : words;
}
