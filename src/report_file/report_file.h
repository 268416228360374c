// SPDX-License-Identifier: MIT
// The file behind the report. Its bytes go to a temporary file beside it,
// which takes the report's place in one step once every byte is written, so
// that a run that fails, is killed or runs beside another never leaves a torn
// report: readers see the earlier report or the new one, whole. Where
// replacing would lose what writing the file keeps (its owner, its other
// names, its access control list, a mount on it), or the system refuses it,
// the file is written in place instead. The run never reaches a file that a
// plain open for writing by the same user would not reach. One
// implementation per system: report_file_linux.cpp (with report_path_linux,
// report_choice_linux and temporary_file_linux), report_file_windows.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class ReportFile {
 public:
  // Opens the file that path names. A file the run may not write is refused
  // here, and so is one that cannot be opened at all: commit() then returns
  // the error, and reason() says why.
  explicit ReportFile(const std::string& path);
  // Closes the report, if commit() has not.
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Adds the bytes to the report, unless an earlier step failed; they are
  // kept and written by commit(), in one go.
  void write(const char* bytes, std::size_t size);
  // Flushes the file to disk, closes it and puts it in the report's place.
  // Returns 0, or the errno of the first step that failed. A failed run
  // leaves the earlier report whole, but where reason() says otherwise: an
  // earlier report written in place that could not be put back, or a new
  // report in place that may not be on disk yet.
  int commit();
  // Why opening or commit() failed, in the system's own words, and where the
  // run refused by a rule of its own, which rule.
  std::string reason() const;
  // What the run could not make sure of on its way, though it went on as a
  // plain open would (another run writing the report at the same time, say),
  // or "".
  std::string caveat() const;

 private:
  struct State;  // what each system keeps of the open report
  std::unique_ptr<State> state_;
};
