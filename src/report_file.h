// SPDX-License-Identifier: MIT
// The file behind the report. Its bytes go to a temporary file beside it,
// which takes the report's place in one step once every byte is written, so
// that a run that fails, is killed or runs beside another never leaves a torn
// report: readers see the earlier report or the new one, whole. One
// implementation per system: report_file_posix.cpp, report_file_windows.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

class ReportFile {
 public:
  // Opens the temporary file beside the file that path names, following
  // symbolic links. What cannot replace a file (a device or a FIFO in its
  // place, or a folder where no temporary file can be made) is written in
  // place instead. A file the run may not write is refused here, and so is
  // one that cannot be opened at all: commit() then says why.
  explicit ReportFile(const std::string& path);
  // Removes the temporary file unless commit() put it in place.
  ~ReportFile();
  ReportFile(ReportFile&& other) noexcept
      : target_(std::move(other.target_)),
        temporary_(std::move(other.temporary_)),
        descriptor_(other.descriptor_),
        inPlace_(other.inPlace_),
        error_(other.error_) {
    other.temporary_.clear();
    other.descriptor_ = -1;
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ReportFile& operator=(ReportFile&&) = delete;

  // Writes all of the bytes, unless an earlier step failed.
  void write(const char* bytes, std::size_t size);
  // Flushes the file to disk, closes it and puts it in the report's place.
  // Returns 0, or the errno of the first step that failed; the earlier
  // report is then left as it was.
  int commit();

 private:
  std::string target_;     // the file to replace, symbolic links followed
  std::string temporary_;  // the temporary file's name, while it has one
  int descriptor_ = -1;
  bool inPlace_ = false;  // writing the target itself
  int error_ = 0;         // errno of the first failure; 0 while all went well
};
