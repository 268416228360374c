// SPDX-License-Identifier: MIT
// varnolet: brings up an OpenGL context through GLUT, checks vertex buffer
// object support two ways, writes ExtensionsSupport.txt and prints where the
// extension name was found.
#include <GL/glut.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "entry_point.h"
#include "report_text.h"
#include "standard_streams/standard_streams.h"

namespace {

// A driver without a current context answers null; the report treats that as
// an empty string.
const char* glText(GLenum name) {
  const GLubyte* text = glGetString(name);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

void sayCannotWrite(const char* what, const std::string& why) {
  std::cerr << "varnolet: cannot write " << what << ": " << why << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  guardStandardStreams();
  int status = 0;

  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA);
  glutCreateWindow("Varnolet");

  const char* const extensions = glText(GL_EXTENSIONS);
  Report report = openReport(kReportFileName);

  writeAddressEntry(report, lookUpEntryPoint("glBindBufferARB"));

  // A plain byte search: a match inside a longer name counts.
  const std::string searchCopy(extensions);
  const std::size_t found = searchCopy.find("GL_ARB_vertex_buffer_object");
  const std::uint32_t matchPosition =
      found == std::string::npos ? kNotFound : static_cast<std::uint32_t>(found);
  writeSupportEntry(report, matchPosition);
  errno = 0;
  if (!(std::cout << matchPosition << '\n' << std::flush)) {
    sayCannotWrite("standard output", std::strerror(streamWriteError()));
    status = 1;
  }

  writeExtensionSection(report, extensions);
  writeRendererSection(report, glText(GL_RENDERER));
  writeVersionSection(report, glText(GL_VERSION));
  writeVendorSection(report, glText(GL_VENDOR));

  if (closeReport(report) != 0) {
    sayCannotWrite(kReportFileName, reasonOf(report));
    status = 1;
  }
  return status;
}
