// SPDX-License-Identifier: MIT
// Where the Windows report writer lets its tests stand in for what Windows
// does only now and then (another program's hold, a full disk, an access
// control list that withholds a right, a call that fails without saying
// why). Each call that can fail is one step, named here once for the writer
// and its tests alike. The program links seam_none.cpp, which
// changes nothing and reads nothing; the tests link
// tests/report_file/windows/seam.cpp instead.
#pragma once

namespace step {
// Opening the report at the start, as fopen would, and with the rights to
// read its attributes and access control list where the user has them
// (kLookRight fails that part alone).
inline constexpr char kOpen[] = "open";
inline constexpr char kLookRight[] = "look-right";
// Replacing it: making the temporary file, giving it the report's access
// control list and attributes, writing it and flushing it to disk.
inline constexpr char kTemporary[] = "temporary";
inline constexpr char kSecurity[] = "security";
inline constexpr char kWrite[] = "write";
inline constexpr char kFlush[] = "flush";
// Renaming it into the report's place through its own handle, and, where
// that is not implemented, moving it there by name.
inline constexpr char kRename[] = "rename";
inline constexpr char kMove[] = "move";
// Opening the report with the right to delete it, which replacing needs.
inline constexpr char kDeleteRight[] = "delete-right";
// Opening the report again by its name, to write it in place as fopen
// would, where the rename was refused once the opened report was let go.
inline constexpr char kReopen[] = "reopen";
// Removing a temporary file by name, where its handle could not.
inline constexpr char kRemoveByName[] = "remove-by-name";
// Writing in place: emptying the file, and writing it.
inline constexpr char kCut[] = "cut";
inline constexpr char kInPlaceWrite[] = "inplace-write";
// Not calls: what the report and the temporary file have besides what
// Windows says of them. For kAttributes and kTemporaryAttributes the answer
// is attribute bits (FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_COMPRESSED),
// added to the report's and the temporary file's own; for kLabel, anything
// but 0 is a mandatory integrity label.
inline constexpr char kAttributes[] = "attributes";
inline constexpr char kTemporaryAttributes[] = "temporary-attributes";
inline constexpr char kLabel[] = "label";
// Not a call either: the most bytes that one read or write is given at a
// time, so that a test can fail a write half-way (its try N is the N-th
// piece).
inline constexpr char kPiece[] = "piece";
}  // namespace step

// An answer that fails the step with GetLastError() left at 0, as Wine
// sometimes leaves it.
inline constexpr unsigned long kFailsSayingNothing = 0xFFFFFFFFul;

// What the test wants of the step on its attempt-th try (from 0): a Windows
// error code to fail with, kFailsSayingNothing, or, for the steps that are
// not calls, what the report has; 0 for nothing.
unsigned long seamAnswer(const char* step, int attempt);
