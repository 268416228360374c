// SPDX-License-Identifier: MIT
#include "choice.h"

namespace linux_writer {

Way choose(const Facts& facts) {
  if (!facts.regular) return Way::kInPlace;            // a device, FIFO or socket
  if (facts.standardStream) return Way::kInPlace;      // a new file would not reach the stream
  if (facts.ownedByAnother) return Way::kInPlace;      // it stays theirs
  if (facts.linked) return Way::kInPlace;              // every name shows the new report
  if (facts.extendedAttributes) return Way::kInPlace;  // a new file would not carry them
  if (facts.inodeFlags) return Way::kInPlace;          // nor these
  if (facts.mounted) return Way::kInPlace;             // a rename cannot replace a mount
  if (facts.onSmb) return Way::kInPlace;               // the rename may lose the report
  if (!facts.folderHoldsIt) return Way::kInPlace;      // no folder to replace it in
  if (facts.appendOnly) return Way::kInPlace;          // no temporary file could be removed
  if (facts.spelledOtherwise) return Way::kInPlace;    // a rename would spell it the run's way
  return Way::kReplace;
}

}  // namespace linux_writer
