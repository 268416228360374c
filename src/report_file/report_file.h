// SPDX-License-Identifier: MIT
// The file behind the report. Where a replace is possible, its bytes go to
// a temporary file beside it, which takes the report's place in one rename
// once every byte is on disk, so that readers see the earlier report or the
// new one, whole. Elsewhere (what a new file would lose: its owner, its
// other names, its access control list, a mount on it; or a step that
// fails) the file opened at the start is written as a plain open writes
// it. The run reaches what a plain open for writing by the same user
// reaches, and nothing else. One implementation per system, in
// src/report_file/linux/ and src/report_file/windows/.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class ReportFile {
 public:
  // Opens the file that path names for writing, without emptying it. A file
  // that cannot be opened so makes commit() return the error, and reason()
  // say why.
  explicit ReportFile(const std::string& path);
  // Closes the report, if commit() has not.
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Adds the bytes to the report, unless an earlier step failed; they are
  // kept and written by commit(), in one go.
  void write(const char* bytes, std::size_t size);
  // Writes the report and closes it. Returns 0, or the error of the first
  // step that failed. A failed run leaves the earlier report whole, but
  // where reason() says the report may be part-written.
  int commit();
  // Why opening or commit() failed, in the system's own words, and whether
  // the report may be part-written.
  std::string reason() const;

 private:
  struct State;  // what each system keeps of the open report
  std::unique_ptr<State> state_;
};
