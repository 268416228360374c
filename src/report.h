// The capability report "ExtensionsSupport.txt": its name and the operations
// that write it, in the order the probe calls them.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

inline constexpr const char* kReportFileName = "ExtensionsSupport.txt";

// Match position meaning "the extension name is not in the list".
inline constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;

struct Report {
  std::ofstream file;
  int error = 0;  // errno of the first failed open, write or close; 0 while all went well
};

// Creates the file, or empties an existing one. A file that cannot be opened
// leaves the report failed: later writes do nothing and closeReport says why.
Report openReport(const std::string& path);

// address 0 means the look-up failed.
void writeAddressEntry(Report& report, std::uintptr_t address);
void writeSupportEntry(Report& report, std::uint32_t matchPosition);
void writeExtensionSection(Report& report, const char* extensions);
void writeRendererSection(Report& report, const char* renderer);
void writeVersionSection(Report& report, const char* version);
void writeVendorSection(Report& report, const char* vendor);

// Returns 0 when the whole report reached the file, else the errno of the
// first failure.
int closeReport(Report& report);
