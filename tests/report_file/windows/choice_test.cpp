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
    {"WhatAFileKeepsOutOfSightInPlace", [](Facts& f) { f.outOfSight = true; }, Way::kInPlace},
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

// Two readings are of one file, unchanged, only where every field agrees:
// each differing alone tells another file (Wine gives the first files of
// two tmpfs volumes one serial and index) or a changed one.
TEST(WindowsSameFile, EveryFieldCounts) {
  BY_HANDLE_FILE_INFORMATION held = {};
  held.dwVolumeSerialNumber = 7;
  held.nFileIndexHigh = 1;
  held.nFileIndexLow = 2;
  held.ftCreationTime = {3, 4};
  held.ftLastWriteTime = {5, 6};
  held.nFileSizeHigh = 0;
  held.nFileSizeLow = 100;
  EXPECT_TRUE(windows_writer::sameFile(held, held));
  struct Row {
    const char* field;
    void (*change)(BY_HANDLE_FILE_INFORMATION& info);
  };
  const Row rows[] = {
      {"volume", [](BY_HANDLE_FILE_INFORMATION& i) { i.dwVolumeSerialNumber = 0; }},
      {"index, high", [](BY_HANDLE_FILE_INFORMATION& i) { i.nFileIndexHigh = 9; }},
      {"index, low", [](BY_HANDLE_FILE_INFORMATION& i) { i.nFileIndexLow = 9; }},
      {"made, low", [](BY_HANDLE_FILE_INFORMATION& i) { i.ftCreationTime.dwLowDateTime = 9; }},
      {"made, high", [](BY_HANDLE_FILE_INFORMATION& i) { i.ftCreationTime.dwHighDateTime = 9; }},
      {"written, low", [](BY_HANDLE_FILE_INFORMATION& i) { i.ftLastWriteTime.dwLowDateTime = 9; }},
      {"written, high",
       [](BY_HANDLE_FILE_INFORMATION& i) { i.ftLastWriteTime.dwHighDateTime = 9; }},
      {"size, high", [](BY_HANDLE_FILE_INFORMATION& i) { i.nFileSizeHigh = 1; }},
      {"size, low", [](BY_HANDLE_FILE_INFORMATION& i) { i.nFileSizeLow = 101; }},
  };
  for (const Row& row : rows) {
    BY_HANDLE_FILE_INFORMATION other = held;
    row.change(other);
    EXPECT_FALSE(windows_writer::sameFile(held, other)) << row.field;
  }
}

}  // namespace
