// SPDX-License-Identifier: MIT
// The file that the report's name leads to on Windows: opened as fopen
// opens it for writing, without emptying it, and what can be told of where
// it stands.
#pragma once

#include <windows.h>

#include <string>

#include "handle.h"

// Opens the file at path as fopen opens it for writing, without emptying
// it, as the seam's step, with the rights to read its attributes and access
// control list where the user has them (looks says so); a moment's hold by
// another program is waited out. A hidden or system file is refused, as
// fopen refuses it on Windows; after a refused rename (step::kReopen) only
// a file that stands at path is opened. Returns 0 or the Windows error.
DWORD openToWrite(const std::wstring& path, const char* step, Handle& file, bool& looks);

// Whether the open file is the folder's entry of the name, so spelt; false
// where Windows cannot say.
bool standsAtName(HANDLE file, const std::wstring& name);

// Whether the name still leads to the open file, unchanged (sameFile());
// held gets what the open file is. False where Windows cannot say.
bool stillAt(HANDLE file, const std::wstring& name, BY_HANDLE_FILE_INFORMATION& held);

// Whether the program runs under Wine, whose files are Unix files, but
// where the tests' seam makes it act as on Windows.
bool underWine();

// The folder part of a path, with its separator: "" for a bare name.
std::wstring folderOf(const std::wstring& path);
