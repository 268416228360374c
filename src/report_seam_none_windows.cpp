// SPDX-License-Identifier: MIT
// The program's own build: every step is as Windows makes it.
#include "report_seam_windows.h"

unsigned long seamAnswer(const char*, int) { return 0; }
