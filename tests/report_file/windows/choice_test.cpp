// SPDX-License-Identifier: MIT
// The Windows writer's choice of way, row by row: what is known of the
// opened report, and how it is then written; which errors of replacing keep
// the earlier report; and what a new report takes of the earlier one's
// attributes.
#include "report_file/windows/choice.h"

#include <gtest/gtest.h>

#include "report_file/windows/call.h"
#include "support/support.h"

namespace {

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
  EXPECT_EQ(choose(facts), GetParam().way);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowsChoice, testing::ValuesIn(kChoices), CaseName());

// Errors of a step of replacing: writing failed, so the earlier report is
// kept, or the way was refused or short of room, so the report is written
// in place.
TEST(WindowsReplaceError, FailuresOfWritingKeepTheEarlierReport) {
  for (const DWORD error : {DWORD{ERROR_IO_DEVICE}, DWORD{ERROR_CRC}, DWORD{ERROR_WRITE_FAULT},
                            DWORD{ERROR_NETNAME_DELETED}, kNoErrorGiven, DWORD{1234}}) {
    EXPECT_TRUE(keepsTheEarlierReport(error)) << error;
  }
  for (const DWORD error :
       {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_NOT_SUPPORTED,
        ERROR_CALL_NOT_IMPLEMENTED, ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL}) {
    EXPECT_FALSE(keepsTheEarlierReport(error)) << error;
  }
}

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
