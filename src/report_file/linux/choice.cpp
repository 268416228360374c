// SPDX-License-Identifier: MIT
#include "choice.h"

#include <cerrno>

Way choose(const Facts& facts) {
  if (facts.refusedInSharedFolder) return Way::kRefuse;
  if (facts.standardStream) return Way::kInPlace;      // a new file would not reach the stream
  if (!facts.regular) return Way::kInPlace;            // a device, FIFO or socket
  if (facts.ownedByAnother) return Way::kInPlace;      // it stays theirs
  if (facts.linked) return Way::kInPlace;              // every name shows the new report
  if (facts.extendedAttributes) return Way::kInPlace;  // a new file would not carry them
  if (facts.mounted) return Way::kInPlace;             // a rename cannot replace a mount
  if (!facts.folderHoldsIt) return Way::kInPlace;      // no folder to replace it in
  if (facts.appendOnly) return Way::kInPlace;          // no temporary file could be removed
  if (facts.spelledOtherwise) return Way::kInPlace;    // a rename would spell it the run's way
  return Way::kReplace;
}

bool keepsTheEarlierReport(int error) { return error == EIO || error == EFBIG || error == ENOENT; }

bool foldersNotFlushed(int error) {
  return error == EINVAL || error == EROFS || error == EPERM || error == EACCES ||
         error == EOPNOTSUPP || error == ENOSYS || error == EBADF;
}
