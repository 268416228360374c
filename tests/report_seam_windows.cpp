// SPDX-License-Identifier: MIT
// The Windows report writer's seam in its tests:
// VARNOLET_TEST_FAIL=STEP:CODE[:TIMES][,...] answers CODE for the named
// step on its first TIMES tries (every try without TIMES). The steps:
//   open       opening the report at the start
//   temp       making the temporary file
//   security   giving it the report's access control list
//   write      writing it
//   move       putting it in the report's place (by its handle, or by name)
//   byname     a by-name call that needs the right to delete the temporary
//              file (a move or a removal by name), which an access control
//              list may withhold
//   delete     opening the report with the right to delete it, which
//              replacing it needs
//   inplace    writing the report in place
//   attributes CODE is attribute bits that the report has besides its own
//              (16384 encrypted, 2048 compressed)
#include "report_seam_windows.h"

#include <cstdlib>
#include <cstring>

unsigned long seamAnswer(const char* step, int attempt) {
  const char* seam = std::getenv("VARNOLET_TEST_FAIL");
  const std::size_t length = std::strlen(step);
  for (; seam != nullptr; seam = std::strchr(seam, ',')) {
    seam += *seam == ',' ? 1 : 0;
    if (std::strncmp(seam, step, length) != 0 || seam[length] != ':') continue;
    char* end = nullptr;
    const unsigned long code = std::strtoul(seam + length + 1, &end, 10);
    const long times = *end == ':' ? std::strtol(end + 1, nullptr, 10) : -1;
    return times < 0 || attempt < times ? code : 0;
  }
  return 0;
}
