// SPDX-License-Identifier: MIT
// The program's own build: every step is as Windows makes it.
#include "seam.h"

unsigned long seamAnswer(const char*, int) { return 0; }
