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

int errnoOf(DWORD error) {
  switch (error) {
    case 0:
      return 0;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    default:
      return EIO;
  }
}

// English words for the Windows errors a run may meet that no errno says,
// so that a message reads right in any console and code page, and in any
// file it is sent to; nullptr for the others, which are said by number.
const char* wordsOf(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
      return "The file is in use by another program";
    case ERROR_LOCK_VIOLATION:
      return "Part of the file is locked by another program";
    case ERROR_USER_MAPPED_FILE:
      return "The file is mapped into memory by another program";
    case ERROR_IO_DEVICE:
      return "The device reported an I/O error";
    case ERROR_CRC:
      return "The device reported a data error";
    case ERROR_NOT_READY:
      return "The device is not ready";
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_BAD_NETPATH:
      return "The network share is not available";
    case kNoErrorGiven:
      return "Windows failed without saying why";
    default:
      return nullptr;
  }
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
  ReportTarget target;  // the report's file, held open from the start
  std::string bytes;    // the report, in text mode (CR LF), kept until commit()
  DWORD error = 0;      // the Windows error of the first failure; 0 while all went well
  bool partly = false;  // the report may be part-written

  // What is known of the opened file now, at the end of the run: a second
  // name made meanwhile counts.
  Facts gather() const {
    Facts facts;
    BY_HANDLE_FILE_INFORMATION info = {};
    facts.whereUnknown = !target.looks || !standsAtName(target) ||
                         !GetFileInformationByHandle(target.file.get(), &info);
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
    TemporaryFile made(folderOf(target.path));
    DWORD step = made.error();
    if (step == 0 &&
        !windows_writer::mayTakeItsPlace(keptBy(target.file.get(), step::kAttributes),
                                         keptBy(made.handle(), step::kTemporaryAttributes))) {
      return Replaced::kInPlace;
    }
    if (step == 0) step = made.writeAndFlush(bytes);
    BY_HANDLE_FILE_INFORMATION info = {};
    if (step != 0 || !GetFileInformationByHandle(target.file.get(), &info) ||
        info.nNumberOfLinks != 1 || !stillAt(target)) {
      return Replaced::kInPlace;
    }
    target.file.closeNow();
    return made.putInPlace(target.path) == 0 ? Replaced::kDone : Replaced::kByName;
  }

  // Writes the file opened at the start in place, as fopen would have
  // written it, and closes it.
  void writeOpenedReport() {
    const Written written = writeInPlace(target.file.get(), bytes);
    const DWORD closed = target.file.closeNow();
    error = written.error != 0 ? written.error : closed;
    partly = written.partly || (written.error == 0 && closed != 0);
  }

  // Where the rename was refused once the opened report was let go: the
  // report is written where its name leads now, as fopen would write it
  // there.
  void writeByName() {
    bool looks = false;
    error = openToWrite(target.path, step::kReopen, target.file, looks);
    if (error == 0) writeOpenedReport();
  }
};

ReportFile::ReportFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->target = openReportTarget(widened(path));
  state_->error = state_->target.error;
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
  std::string words;
  if (const int code = errnoOf(error); code != EIO || error == ERROR_WRITE_FAULT) {
    words = std::strerror(code);
  } else {
    const std::string number = "Windows error " + std::to_string(error);
    const char* own = wordsOf(error);
    words = own != nullptr ? std::string(own) + " (" + number + ")" : number;
  }
  return state_->partly ? words + " (" + kPartWritten + ")" : words;
}
