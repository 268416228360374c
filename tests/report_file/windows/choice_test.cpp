// SPDX-License-Identifier: MIT
// The Windows writer's choice of way, row by row: what is known of the
// opened report, and how it is then written; and when a new file may take
// the earlier report's place.
#include "report_file/windows/choice.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using windows_writer::Facts;
using windows_writer::Kept;
using windows_writer::Way;

using ChoiceCase = ChoiceRow<Facts, Way>;

const ChoiceCase kChoices[] = {
    {"PlainReportReplaced", [](Facts&) {}, Way::kReplace},
    {"WhereUnknownInPlace", [](Facts& f) { f.whereUnknown = true; }, Way::kInPlace},
    {"HardLinkedInPlace", [](Facts& f) { f.linked = true; }, Way::kInPlace},
};

class WindowsChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(WindowsChoice, FirstRowThatAppliesDecides) {
  Facts facts;
  GetParam().change(facts);
  EXPECT_EQ(windows_writer::choose(facts), GetParam().way);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsChoice, testing::ValuesIn(kChoices), CaseName());

// A new file takes the report's place only where it has what the report
// has: the same attributes but for the archive bit (which a backup clears
// and writing sets), and the same security, read from both.
TEST(WindowsNewReport, TakesThePlaceOnlyOfAReportItIsAlike) {
  constexpr DWORD kArchive = FILE_ATTRIBUTE_ARCHIVE;
  const std::string kInherited = "O:owner D:inherited";
  struct Row {
    Kept report;
    Kept made;
    bool mayTakeItsPlace;
  };
  const Row rows[] = {
      {{kArchive, kInherited}, {kArchive, kInherited}, true},
      {{0, kInherited}, {kArchive, kInherited}, true},
      {{FILE_ATTRIBUTE_NORMAL, kInherited}, {kArchive, kInherited}, true},
      {{kArchive | FILE_ATTRIBUTE_HIDDEN, kInherited}, {kArchive, kInherited}, false},
      {{kArchive | FILE_ATTRIBUTE_ENCRYPTED, kInherited}, {kArchive, kInherited}, false},
      {{kArchive, kInherited}, {kArchive | FILE_ATTRIBUTE_COMPRESSED, kInherited}, false},
      {{kArchive, "O:owner D:its own"}, {kArchive, kInherited}, false},
      {{kArchive, "O:another D:inherited"}, {kArchive, kInherited}, false},
      {{kArchive, ""}, {kArchive, ""}, false},
      {{kArchive, kInherited}, {kArchive, ""}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows_writer::mayTakeItsPlace(row.report, row.made), row.mayTakeItsPlace)
        << std::hex << row.report.attributes << " " << row.report.security << " / "
        << row.made.attributes << " " << row.made.security;
  }
}

}  // namespace
