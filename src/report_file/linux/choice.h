// SPDX-License-Identifier: MIT
// How the Linux writer puts the report in place, decided from what is known
// of the opened file and its folder at the end of the run; no file system is
// touched here.
#pragma once

// What is known of the opened report and its folder.
struct Facts {
  bool refusedInSharedFolder = false;  // another user's file in a shared sticky folder
  bool standardStream = false;         // one of the run's standard streams, as /dev/stdout leads to
  bool regular = false;
  bool ownedByAnother = false;      // belongs to another user
  bool linked = false;              // has other names (hard links)
  bool extendedAttributes = false;  // an access control list or others, which a new file lacks
  bool mounted = false;             // is a mount point (a bind-mounted file)
  bool folderHoldsIt = false;       // its folder is held, and the name there is this very file
  bool appendOnly = false;          // that folder takes new names and loses none
  bool spelledOtherwise = false;    // that folder ignores case and spells the name otherwise
};

enum class Way {
  kReplace,  // a new file takes the report's place in one rename
  kInPlace,  // the bytes are written over the opened file, as a plain open would
  kRefuse,   // nothing is written
};

// The way to write the report: the first row that applies.
Way choose(const Facts& facts);

// Whether an error of a step of replacing means that writing itself failed
// (an I/O error, a size limit, the folder gone), so that the earlier report
// is kept and the run fails, rather than that this way of writing could not
// be taken (a refusal, or no room or inode for a second copy of the
// report), so that the report is written in place, over the room the
// earlier one holds, which fails in turn where there is no room for it
// either.
bool keepsTheEarlierReport(int error);

// Whether an error of flushing a folder means that the file system or a
// sandbox does not flush folders, which fails no run, rather than that the
// rename may not be on disk.
bool foldersNotFlushed(int error);
