// SPDX-License-Identifier: MIT
// The Linux writer's choice of way, row by row: what is known of the report
// and its folder, and how the report is then written.
#include "report_file/linux/choice.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using linux_writer::Facts;
using linux_writer::Way;

// A plain report of the user's own in a folder that holds it: replaced.
Facts plain() {
  Facts facts;
  facts.regular = true;
  facts.folderHoldsIt = true;
  return facts;
}

using ChoiceCase = ChoiceRow<Facts, Way>;

// Each fact alone, from a plain report: only the plain report is replaced.
const ChoiceCase kChoices[] = {
    {"PlainReportReplaced", [](Facts&) {}, Way::kReplace},
    {"DeviceOrFifoInPlace", [](Facts& f) { f.regular = false; }, Way::kInPlace},
    {"StandardStreamInPlace", [](Facts& f) { f.standardStream = true; }, Way::kInPlace},
    {"OthersFileInPlace", [](Facts& f) { f.ownedByAnother = true; }, Way::kInPlace},
    {"HardLinkedInPlace", [](Facts& f) { f.linked = true; }, Way::kInPlace},
    {"ExtendedAttributesInPlace", [](Facts& f) { f.extendedAttributes = true; }, Way::kInPlace},
    {"InodeFlagsOrProjectInPlace", [](Facts& f) { f.inodeFlags = true; }, Way::kInPlace},
    {"MountPointInPlace", [](Facts& f) { f.mounted = true; }, Way::kInPlace},
    {"SmbMountInPlace", [](Facts& f) { f.onSmb = true; }, Way::kInPlace},
    {"NoFolderHoldsItInPlace", [](Facts& f) { f.folderHoldsIt = false; }, Way::kInPlace},
    {"AppendOnlyFolderInPlace", [](Facts& f) { f.appendOnly = true; }, Way::kInPlace},
    {"SpelledOtherwiseInPlace", [](Facts& f) { f.spelledOtherwise = true; }, Way::kInPlace},
};

class Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, FirstRowThatAppliesDecides) {
  Facts facts = plain();
  GetParam().change(facts);
  EXPECT_EQ(linux_writer::choose(facts), GetParam().way);
}

INSTANTIATE_TEST_SUITE_P(Rows, Choice, testing::ValuesIn(kChoices), CaseName());

// What could not be gathered at all (the file could not be looked at) is
// written in place.
TEST(Choice, NothingKnownIsWrittenInPlace) {
  EXPECT_EQ(linux_writer::choose(Facts{}), Way::kInPlace);
}

}  // namespace
