// SPDX-License-Identifier: MIT
// Helpers shared by the tests: a scratch directory, whole-file reads and
// writes, and the bytes a text-mode file holds on this system.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
      path_ = std::filesystem::temp_directory_path() / ("varnolet-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) return;
    }
    throw std::runtime_error("cannot make a scratch directory");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file's bytes, or nothing when it cannot be read (a file that takes
// only writes, such as tracefs' trace_marker, fails only at the read).
inline std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// What text written in text mode holds on disk: on Windows each newline
// becomes CR LF.
inline std::string onDisk(std::string text) {
#ifdef _WIN32
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
    text.insert(at, 1, '\r');
  }
#endif
  return text;
}

// A row of a writer's choice table: what differs from the facts a row
// starts from, and the way the writer is then to take.
template <typename Facts, typename Way>
struct ChoiceRow {
  const char* name;
  void (*change)(Facts& facts);
  Way way;
};

// Names the row in test output.
template <typename Facts, typename Way>
void PrintTo(const ChoiceRow<Facts, Way>& row, std::ostream* os) {
  *os << row.name;
}

// Names a parameterised test by its case's name.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};
