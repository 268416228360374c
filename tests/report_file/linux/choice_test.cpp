// SPDX-License-Identifier: MIT
// The Linux writer's choice of way, row by row: what is known of the report
// and its folder, and how the report is then written.
#include "report_file/linux/choice.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/support.h"

namespace {

// A plain report of the user's own in a folder the run holds: replaced.
Facts plain() {
  Facts facts;
  facts.regular = true;
  facts.folderHoldsIt = true;
  return facts;
}

using ChoiceCase = ChoiceRow<Facts, Way>;

const ChoiceCase kChoices[] = {
    {"PlainReportReplaced", [](Facts&) {}, Way::kReplace},
    {"OthersFileInSharedFolderRefused", [](Facts& f) { f.refusedInSharedFolder = true; },
     Way::kRefuse},
    // The refusal wins over every way of writing in place.
    {"OthersLinkedFileInSharedFolderRefused",
     [](Facts& f) {
       f.refusedInSharedFolder = true;
       f.ownedByAnother = true;
       f.linked = true;
     },
     Way::kRefuse},
    {"StandardStreamInPlace", [](Facts& f) { f.standardStream = true; }, Way::kInPlace},
    {"DeviceOrFifoInPlace", [](Facts& f) { f.regular = false; }, Way::kInPlace},
    {"OthersFileInPlace", [](Facts& f) { f.ownedByAnother = true; }, Way::kInPlace},
    {"HardLinkedInPlace", [](Facts& f) { f.linked = true; }, Way::kInPlace},
    {"ExtendedAttributesInPlace", [](Facts& f) { f.extendedAttributes = true; }, Way::kInPlace},
    {"MountPointInPlace", [](Facts& f) { f.mounted = true; }, Way::kInPlace},
    {"FolderNoLongerHoldsItInPlace", [](Facts& f) { f.folderHoldsIt = false; }, Way::kInPlace},
    {"AppendOnlyFolderInPlace", [](Facts& f) { f.appendOnly = true; }, Way::kInPlace},
    {"SpelledOtherwiseInPlace", [](Facts& f) { f.spelledOtherwise = true; }, Way::kInPlace},
};

class Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, FirstRowThatAppliesDecides) {
  Facts facts = plain();
  GetParam().change(facts);
  EXPECT_EQ(choose(facts), GetParam().way);
}

INSTANTIATE_TEST_SUITE_P(Rows, Choice, testing::ValuesIn(kChoices), CaseName());

// Errors of a step of replacing: writing failed, so the earlier report is
// kept, or the way could not be taken (refused, or no room for a second
// copy), so the report is written in place.
TEST(ReplaceError, FailuresOfWritingKeepTheEarlierReport) {
  for (const int error : {EFBIG, EIO, ENOENT}) {
    EXPECT_TRUE(keepsTheEarlierReport(error)) << error;
  }
  for (const int error : {ENOSPC, EDQUOT, EPERM, EACCES, EXDEV, EBUSY, EOPNOTSUPP, EMFILE, EINTR,
                          EROFS, ENOSYS, EINVAL}) {
    EXPECT_FALSE(keepsTheEarlierReport(error)) << error;
  }
}

// Errors of flushing the folder after the rename: only those that say the
// file system or a sandbox does not flush folders leave the run's status
// alone.
TEST(FolderFlushError, OnlyNotFlushingFoldersIsIgnored) {
  for (const int error : {EINVAL, EROFS, EPERM, EACCES, EOPNOTSUPP, ENOSYS, EBADF}) {
    EXPECT_TRUE(foldersNotFlushed(error)) << error;
  }
  for (const int error : {EIO, ENOSPC, EDQUOT}) {
    EXPECT_FALSE(foldersNotFlushed(error)) << error;
  }
}

}  // namespace
