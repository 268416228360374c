// SPDX-License-Identifier: MIT
// The capability report "ExtensionsSupport.txt": its name and the operations
// that write it, in the order the probe calls them.
#pragma once

#include <cstdint>
#include <string>

#include "report_file/report_file.h"

inline constexpr const char* kReportFileName = "ExtensionsSupport.txt";

// Match position meaning "the extension name is not in the list".
inline constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;

struct Report {
  ReportFile file;
};

// Starts a new report that replaces the file at path when it is closed. A
// file that cannot be written leaves the report failed: later writes do
// nothing and closeReport says why.
Report openReport(const std::string& path);

// address 0 means the look-up failed.
void writeAddressEntry(Report& report, std::uintptr_t address);
void writeSupportEntry(Report& report, std::uint32_t matchPosition);
void writeExtensionSection(Report& report, const char* extensions);
void writeRendererSection(Report& report, const char* renderer);
void writeVersionSection(Report& report, const char* version);
void writeVendorSection(Report& report, const char* vendor);

// Puts the whole report in place and returns 0, or returns the errno of the
// first failure; the earlier report is then left whole, unless reasonOf says
// otherwise.
int closeReport(Report& report);
// Why closeReport failed, in the system's own words.
std::string reasonOf(const Report& report);
