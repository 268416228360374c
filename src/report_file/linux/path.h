// SPDX-License-Identifier: MIT
// Finding and opening the report's file on Linux: the kernel resolves the
// path, and every link it follows on the way must pass the shared-folder
// rule below; the file opened for writing is the very one both reached.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "descriptor.h"

// The report as opened, or why it could not be.
struct OpenedReport {
  Descriptor file;        // open for writing, and for reading where the user may read it
  Descriptor folder;      // the folder that holds it; none where /proc's own link led to it
  std::string name;       // its name in that folder
  struct stat info = {};  // what was opened
  bool created = false;   // the run made it: there was no file before
  int error = 0;          // errno; 0 when it was opened
  std::string why;        // the run's own rule that refused it, or "" for the kernel's word
};

// The id that a user namespace shows for every id it cannot map (root's,
// say, in a rootless container), or -1 where no such id hides anyone.
uid_t unmappedId();

// What the shared-folder rule knows of owners: the unmapped id, and what
// it could not tell, or "".
struct Owners {
  uid_t unmapped = unmappedId();
  std::string untold;
};

// Opens the report at path for writing, as a plain open(O_WRONLY|O_CREAT)
// by the same user would, and refuses what the shared-folder rule refuses.
OpenedReport openReportFile(const std::string& path, Owners& owners);

// An entry as the shared-folder rule sees it: what it is, and where the
// kernel can be asked about it, by a name in a folder or, where the name is
// empty, by a descriptor on the entry itself.
struct Entry {
  const struct stat& info;
  int at;
  const char* name;
};

// The kernel's protected_symlinks, protected_fifos and protected_regular
// rules at their strictest, for kernels where they are off: in a sticky
// folder that others (or, for FIFOs and files, a group) may write, such as
// /tmp, anyone can put an entry under any name, so another user's link, FIFO
// or file there is neither followed nor opened unless that user owns the
// folder. An unmapped id could stand for anyone, so it is trusted as no one;
// where the run's own id is that id, the kernel tells which entries are the
// run's own, and where it cannot, owners.untold says so and the entry is
// taken for the run's own, as a plain open takes it. Returns what the entry
// is ("link", "FIFO", "file") where the rule refuses it, or nullptr.
const char* othersInSharedFolder(const struct stat& folder, const Entry& entry, Owners& owners);

// The refusal said after the system's words: "another user's link in the
// sticky folder /tmp".
std::string sharedFolderRefusal(const char* what, int folder);

// Whether the folder holds entry under name; holder gets what the folder is.
bool folderHolds(int folder, const std::string& name, const struct stat& entry,
                 struct stat& holder);
