// SPDX-License-Identifier: MIT
// Where the Windows report writer lets its tests stand in for what Windows
// does only now and then (another program's hold, a full disk, a refused
// right, a call that fails without saying why). Each call that can fail is
// one step, named here once for the writer and its tests alike. The program
// links seam_none.cpp, which changes nothing and reads nothing; the tests
// link tests/report_file/windows/seam.cpp instead.
#pragma once

namespace step {
// Opening the report at the start, and by its name after a refused rename
// (kReopen), with the rights to look at it (kLookRight fails that part).
inline constexpr char kOpen[] = "open";
inline constexpr char kLookRight[] = "look-right";
inline constexpr char kReopen[] = "reopen";
// Replacing it: making the temporary file, reading either file's security,
// writing and flushing it, giving it its second name, renaming that into
// place.
inline constexpr char kTemporary[] = "temporary";
inline constexpr char kLink[] = "link";
inline constexpr char kSecurity[] = "security";
inline constexpr char kWrite[] = "write";
inline constexpr char kFlush[] = "flush";
inline constexpr char kRename[] = "rename";
// Writing in place: emptying the file, and writing it.
inline constexpr char kCut[] = "cut";
inline constexpr char kInPlaceWrite[] = "inplace-write";
// Not calls: attribute bits (FILE_ATTRIBUTE_ENCRYPTED, say) added to the
// report's and the temporary file's own; and, not 0, the writer under Wine
// acting as on Windows, so that its tests reach Windows' own ways.
inline constexpr char kAttributes[] = "attributes";
inline constexpr char kTemporaryAttributes[] = "temporary-attributes";
inline constexpr char kAsWindows[] = "as-windows";
}  // namespace step

// An answer that fails the step with GetLastError() left at 0, as Wine
// sometimes leaves it.
inline constexpr unsigned long kFailsSayingNothing = 0xFFFFFFFFul;

// What the test wants of the step on its attempt-th try (from 0): a Windows
// error code to fail with, kFailsSayingNothing, or, for the steps that are
// not calls, their value; 0 for nothing.
unsigned long seamAnswer(const char* step, int attempt);
