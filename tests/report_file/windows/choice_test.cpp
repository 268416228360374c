// SPDX-License-Identifier: MIT
// The Windows writer's choice of way, row by row: what is known of the
// opened report, and how it is then written; which errors of replacing keep
// the earlier report; and what a new report takes of the earlier one's
// attributes.
#include "report_file/windows/choice.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using windows_writer::Facts;
using windows_writer::newReportAttributes;
using windows_writer::Way;

using ChoiceCase = ChoiceRow<Facts, Way>;

const ChoiceCase kChoices[] = {
    {"PlainReportReplaced", [](Facts&) {}, Way::kReplace},
    {"WhereUnknownInPlace", [](Facts& f) { f.whereUnknown = true; }, Way::kInPlace},
    {"HardLinkedInPlace", [](Facts& f) { f.linked = true; }, Way::kInPlace},
    {"EncryptedOrCompressedInPlace", [](Facts& f) { f.keptOnlyInPlace = true; }, Way::kInPlace},
    {"LabelledInPlace", [](Facts& f) { f.labelled = true; }, Way::kInPlace},
};

class WindowsChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(WindowsChoice, FirstRowThatAppliesDecides) {
  Facts facts;
  GetParam().change(facts);
  EXPECT_EQ(windows_writer::choose(facts), GetParam().way);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsChoice, testing::ValuesIn(kChoices), CaseName());

// A new report is hidden, system or kept out of the index as the earlier
// one was, and always marked for the next backup, also where a backup had
// cleared the earlier report's mark; what a new file cannot be given
// (read-only, encryption, compression) is left out.
TEST(WindowsNewReport, TakesTheAttributesItCanAndIsMarkedForBackup) {
  struct Row {
    DWORD earlier;
    DWORD expected;
  };
  const Row rows[] = {
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM,
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM},
      {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED,
       FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(newReportAttributes(row.earlier), row.expected) << std::hex << row.earlier;
  }
}

}  // namespace
