// SPDX-License-Identifier: MIT
#include "report_text.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Turns the probe's findings into the report's text and hands each piece straight to the report's
// file. Text must be non-null and end in a zero byte, since strlen measures it. The write
// functions return nothing, so a failure shows only when closeReport commits the file.
void put(Report& report, const char* text) { report.file.write(text, std::strlen(text)); }

void writeSection(Report& report, const char* label, const char* text) {
  put(report, label);
  put(report, text);
}

}  // namespace

Report openReport(const std::string& path) { return Report{ReportFile(path)}; }

void writeAddressEntry(Report& report, std::uintptr_t address) {
  if (address == 0) {
    put(report, "Failed to get address of glBindBufferARB function\n");
    return;
  }
  // At least 8 upper-case digits; a wider address is written whole.
  std::array<char, 2 * sizeof address + 1> digits{};
  // Pads with zeros: 0x1A2B3C becomes 001A2B3C. Two digits per byte plus the terminator fit any
  // address, 17 characters for 8 bytes.
  std::snprintf(digits.data(), digits.size(), "%08" PRIXPTR, address);
  put(report, "Address of glBindBufferARB is ");
  put(report, digits.data());
  put(report, "\n");
}

void writeSupportEntry(Report& report, std::uint32_t matchPosition) {
  // Position 0 is a match at the very start of the list, so only kNotFound means failure.
  put(report, matchPosition == kNotFound
                  ? "Failed to find GL_ARB_vertex_buffer_object support\n\n"
                  : "Found GL_ARB_vertex_buffer_object support for this card\n\n");
}

void writeExtensionSection(Report& report, const char* extensions) {
  writeSection(report, "\nSupported Extensions: \n", extensions);
}

void writeRendererSection(Report& report, const char* renderer) {
  writeSection(report, "\nRenderer: \n", renderer);
}

void writeVersionSection(Report& report, const char* version) {
  writeSection(report, "\nVersion: \n", version);
}

void writeVendorSection(Report& report, const char* vendor) {
  writeSection(report, "\nVender: \n", vendor);
}

int closeReport(Report& report) { return report.file.commit(); }

std::string reasonOf(const Report& report) { return report.file.reason(); }
