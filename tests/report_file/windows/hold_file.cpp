// SPDX-License-Identifier: MIT
// hold_file FILE MILLISECONDS [alone]: another program with the report open,
// as a log viewer or an editor keeps it: opened for reading and writing,
// sharing both (what the C runtime's fopen gives), not deletion; with
// "alone", sharing nothing, as a program that locks the file does. It makes
// FILE.held once the file is open, keeps it open for that long, and exits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "alone") == 0)) {
    std::fprintf(stderr, "usage: hold_file FILE MILLISECONDS [alone]\n");
    return 2;
  }
  const DWORD share = argc == 4 ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  const HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  const std::string held = std::string(argv[1]) + ".held";
  if (FILE* marker = std::fopen(held.c_str(), "w")) std::fclose(marker);
  Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
