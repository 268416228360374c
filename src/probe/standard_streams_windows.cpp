// SPDX-License-Identifier: MIT
#include "standard_streams.h"

// Nothing to keep: the C runtime of Windows sets up descriptors 0 to 2 at
// start-up, with or without handles behind them, so files opened later get
// other numbers.
void guardStandardStreams() {}
