// SPDX-License-Identifier: MIT
// How the Linux writer puts the report in place, decided from what is known
// of the opened file and its folder at the end of the run; no file system is
// touched here.
#pragma once

namespace linux_writer {

// What is known of the opened report and its folder. A fact that could not
// be told counts as the one that leads to writing in place.
struct Facts {
  bool regular = false;             // a regular file, not a device, FIFO or socket
  bool standardStream = false;      // one of the run's standard streams, as /dev/stdout leads to
  bool ownedByAnother = false;      // belongs to another user
  bool linked = false;              // has other names (hard links)
  bool extendedAttributes = false;  // an access control list or others, which a new file lacks
  bool inodeFlags = false;          // inode flags (chattr) or a project a new file would not get
  bool mounted = false;             // is a mount point (a bind-mounted file)
  bool onSmb = false;               // on an SMB/CIFS mount, whose rename over a file is not safe
  bool folderHoldsIt = false;       // a folder holds this very file under a name the run found
  bool appendOnly = false;          // that folder takes new names and loses none
  bool spelledOtherwise = false;    // that folder ignores case and spells the name otherwise
};

enum class Way {
  kReplace,  // a new file takes the report's place in one rename
  kInPlace,  // the opened file is emptied and written, as a plain open writes it
};

// The way to write the report: the first row that applies.
Way choose(const Facts& facts);

}  // namespace linux_writer
