// SPDX-License-Identifier: MIT
// The Windows report writer's seam in its tests:
// VARNOLET_TEST_FAIL=STEP:CODE[:TIMES|:@FROM][,...] answers CODE for the
// named step (src/report_file/windows/seam.h names them) on its first TIMES
// tries, from its try FROM on, or on every try without either. The tests
// build the variable from the same names (seamOf() in report_file_test.cpp).
// The writer acts as on Windows under Wine unless the variable answers 0
// for step::kAsWindows.
// VARNOLET_TEST_LINK_AT_FLUSH=NAME=TARGET gives the file TARGET the second
// name NAME as the writer flushes its temporary file, as another program
// may while the run writes.
// VARNOLET_TEST_SWAP_AT_RENAME=REPORT|AWAY|OTHER moves REPORT to AWAY and
// OTHER to REPORT as the writer first renames its new report into place,
// as another program may in the moment after the report is let go.
// VARNOLET_TEST_PAUSE_AT=STEP|FOLDER makes FOLDER\paused when the writer
// comes to the step, and waits there until the run is killed.
#include "report_file/windows/seam.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The variable's parts between the separator, or none where it is not set.
std::vector<std::string> partsOf(const char* variable, char separator) {
  const char* value = std::getenv(variable);
  std::vector<std::string> parts;
  if (value == nullptr || *value == '\0') return parts;
  const std::string whole(value);
  for (std::size_t at = 0;;) {
    const std::size_t end = whole.find(separator, at);
    parts.push_back(whole.substr(at, end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

void linkAtFlush(const char* step) {
  const auto parts = partsOf("VARNOLET_TEST_LINK_AT_FLUSH", '=');
  if (parts.size() != 2 || std::strcmp(step, step::kFlush) != 0) return;
  CreateHardLinkA(parts[0].c_str(), parts[1].c_str(), nullptr);
}

void swapAtRename(const char* step) {
  static bool swapped = false;
  const auto parts = partsOf("VARNOLET_TEST_SWAP_AT_RENAME", '|');
  if (swapped || parts.size() != 3 || std::strcmp(step, step::kRename) != 0) return;
  swapped = true;
  MoveFileExA(parts[0].c_str(), parts[1].c_str(), 0);
  MoveFileExA(parts[2].c_str(), parts[0].c_str(), 0);
}

void pauseAt(const char* step) {
  const auto parts = partsOf("VARNOLET_TEST_PAUSE_AT", '|');
  if (parts.size() != 2 || parts[0] != step) return;
  CloseHandle(CreateFileA((parts[1] + "\\paused").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  for (;;) Sleep(1000);
}

}  // namespace

unsigned long seamAnswer(const char* step, int attempt) {
  linkAtFlush(step);
  swapAtRename(step);
  pauseAt(step);
  const char* seam = std::getenv("VARNOLET_TEST_FAIL");
  const std::size_t length = std::strlen(step);
  for (; seam != nullptr; seam = std::strchr(seam, ',')) {
    seam += *seam == ',' ? 1 : 0;
    if (std::strncmp(seam, step, length) != 0 || seam[length] != ':') continue;
    char* end = nullptr;
    const unsigned long code = std::strtoul(seam + length + 1, &end, 10);
    if (end[0] == ':' && end[1] == '@')
      return attempt >= std::strtol(end + 2, nullptr, 10) ? code : 0;
    const long times = *end == ':' ? std::strtol(end + 1, nullptr, 10) : -1;
    return times < 0 || attempt < times ? code : 0;
  }
  return std::strcmp(step, step::kAsWindows) == 0 ? 1 : 0;
}
