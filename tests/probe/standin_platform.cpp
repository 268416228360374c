// SPDX-License-Identifier: MIT
// A stand-in for GLUT, OpenGL and the entry-point look-up, linked into a test
// build of the probe. It answers from files in the folder named by
// VARNOLET_STANDIN, so a test can hand the probe any string, however large or
// odd, or a null one:
//   extensions, renderer, version, vendor  the glGetString answers; a missing
//                                          file makes the answer null
//   address                                hexadecimal answer of the look-up;
//                                          missing means the look-up fails
//   pause                                  milliseconds to wait before the
//                                          renderer is answered, while the
//                                          report is half written; or "resume":
//                                          there, make "paused" and wait until
//                                          the test makes "resume"
// Each call is appended to "calls" in the same folder, one line per call. The
// OpenGL queries and the look-up also say how many files the process holds
// open in the working folder at that moment, which shows when the report is
// opened.
#include <GL/glut.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "probe/entry_point.h"

namespace {

std::string folder() {
  const char* dir = std::getenv("VARNOLET_STANDIN");
  return dir != nullptr ? dir : ".";
}

std::optional<std::string> answer(const char* name) {
  std::ifstream in(folder() + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The five answers, read once at glutInit, as a driver has its strings
// before the report is opened: a run with as few descriptors as it may have
// gets them all the same.
const std::map<std::string, std::optional<std::string>>& answers() {
  static const std::map<std::string, std::optional<std::string>> read = [] {
    std::map<std::string, std::optional<std::string>> all;
    for (const char* name : {"extensions", "renderer", "version", "vendor", "address"}) {
      all[name] = answer(name);
    }
    return all;
  }();
  return read;
}

void trace(const std::string& line) {
  std::ofstream(folder() + "/calls", std::ios::app | std::ios::binary) << line << '\n';
}

// " (N open here)": the descriptors that refer to files in the working
// folder, an unnamed temporary file there included.
std::string openHere() {
  namespace fs = std::filesystem;
  const std::string here = fs::current_path().string() + "/";
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    if (fs::read_symlink(entry.path(), error).string().rfind(here, 0) == 0) ++count;
  }
  return " (" + std::to_string(count) + " open here)";
}

}  // namespace

extern "C" {

void glutInit(int* pargc, char** argv) {
  std::string line = "glutInit " + std::to_string(*pargc);
  for (int i = 0; i < *pargc; ++i) line += std::string(" [") + argv[i] + "]";
  trace(line + (argv[*pargc] == nullptr ? "" : " unterminated"));
  answers();
}

void glutInitDisplayMode(unsigned int mode) {
  trace("glutInitDisplayMode " + std::to_string(mode));
}

int glutCreateWindow(const char* title) {
  trace(std::string("glutCreateWindow [") + title + "]");
  return 1;
}

const GLubyte* glGetString(GLenum name) {
  static const std::map<GLenum, const char*> files = {{GL_EXTENSIONS, "extensions"},
                                                      {GL_RENDERER, "renderer"},
                                                      {GL_VERSION, "version"},
                                                      {GL_VENDOR, "vendor"}};
  // The probe may keep a string until it exits, as it may with a driver's.
  static std::map<GLenum, std::string> kept;
  const auto file = files.find(name);
  trace("glGetString " + std::string(file != files.end() ? file->second : "unknown") + openHere());
  if (file == files.end()) return nullptr;
  if (const auto pause = answer("pause"); pause && name == GL_RENDERER) {
    if (*pause == "resume") {
      std::ofstream(folder() + "/paused") << "paused";
      while (!answer("resume")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*pause)));
    }
  }
  const auto& text = answers().at(file->second);
  if (!text) return nullptr;
  return reinterpret_cast<const GLubyte*>((kept[name] = *text).c_str());
}

}  // extern "C"

std::uintptr_t lookUpEntryPoint(const char* name) {
  trace(std::string("lookUpEntryPoint [") + name + "]" + openHere());
  const auto& text = answers().at("address");
  return text ? static_cast<std::uintptr_t>(std::stoull(*text, nullptr, 16)) : 0;
}
