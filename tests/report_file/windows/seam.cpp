// SPDX-License-Identifier: MIT
// The Windows report writer's seam in its tests:
// VARNOLET_TEST_FAIL=STEP:CODE[:TIMES|:@FROM][,...] answers CODE for the
// named step (src/report_file/windows/seam.h names them) on its first TIMES
// tries, from its try FROM on, or on every try without either. The tests build the variable from
// the same names (seamOf() in report_file_test.cpp).
// VARNOLET_TEST_LINK_AT_FLUSH=NAME=TARGET gives the file TARGET the second
// name NAME as the writer flushes its temporary file, as another program
// may while the run writes.
#include "report_file/windows/seam.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void linkAtFlush(const char* step) {
  const char* link = std::getenv("VARNOLET_TEST_LINK_AT_FLUSH");
  if (link == nullptr || std::strcmp(step, step::kFlush) != 0) return;
  const std::string both(link);
  const std::size_t equals = both.find('=');
  if (equals == std::string::npos) return;
  CreateHardLinkA(both.substr(0, equals).c_str(), both.substr(equals + 1).c_str(), nullptr);
}

}  // namespace

unsigned long seamAnswer(const char* step, int attempt) {
  linkAtFlush(step);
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
  return 0;
}
