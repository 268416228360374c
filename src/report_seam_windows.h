// SPDX-License-Identifier: MIT
// Where the Windows report writer lets its tests stand in for what Windows
// does only now and then (another program's hold, a full disk, an access
// control list that withholds a right). The program links
// report_seam_none_windows.cpp, which changes nothing and reads nothing;
// the tests link tests/report_seam_windows.cpp instead.
#pragma once

// What the test wants of the named step on its attempt-th try (from 0): a
// Windows error code to fail with, or, for "attributes", attribute bits to
// add to what Windows says of the report; 0 for nothing.
unsigned long seamAnswer(const char* step, int attempt);
