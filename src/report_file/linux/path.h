// SPDX-License-Identifier: MIT
// Finding and opening the report's file on Linux. The kernel resolves the
// path, as for any program's open: links, mounts, automounts, namespaces,
// sandboxes and its fs.protected_* settings decide what the run reaches.
// The folder that holds the opened file is then found by the name the
// kernel knows it by.
#pragma once

#include <sys/stat.h>

#include <string>

#include "descriptor.h"

// The report opened for writing, or the errno of the open.
struct OpenedReport {
  Descriptor file;
  int error = 0;
};

// Opens the report as open(path, O_WRONLY|O_CREAT) does, without emptying
// it: its earlier bytes stay until the new report takes their place.
OpenedReport openReportFile(const std::string& path);

// The folder that holds the opened file, as a descriptor that can only
// name entries in it (O_PATH), and the file's name there; no folder where
// none holds it under a name the run can find.
struct Holder {
  Descriptor folder;
  std::string name;
};

// Finds the folder that holds the file: by the name the kernel gives the
// open file (a link's target, say), or else by path itself.
Holder findHolder(int file, const std::string& path, const struct stat& info);

// Whether the folder holds the file under name, now, and nothing is
// mounted on that name.
bool folderHolds(int folder, const std::string& name, const struct stat& file);
