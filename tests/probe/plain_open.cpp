// SPDX-License-Identifier: MIT
// The plain program that the probe is held to: the same GLUT set-up, the
// same queries and look-up, then the report written through a plain fopen,
// which takes one descriptor. Exits 0 where the report was written, 1 where
// it could not be, saying why. The real-driver test finds with it the
// lowest descriptor limit at which a plain program writes its report.
#include <GL/glut.h>

#include <cstdio>
#include <initializer_list>

#include "probe/entry_point.h"

int main(int argc, char** argv) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA);
  glutCreateWindow("Varnolet");
  const GLubyte* extensions = glGetString(GL_EXTENSIONS);
  FILE* report = std::fopen("ExtensionsSupport.txt", "w");
  if (report == nullptr) {
    std::perror("plain_open: ExtensionsSupport.txt");
    return 1;
  }
  std::fprintf(report, "%p\n%s\n", reinterpret_cast<void*>(lookUpEntryPoint("glBindBufferARB")),
               extensions != nullptr ? reinterpret_cast<const char*>(extensions) : "");
  for (const GLenum name : {GL_RENDERER, GL_VERSION, GL_VENDOR}) {
    const GLubyte* text = glGetString(name);
    std::fprintf(report, "%s\n", text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  return std::fclose(report) == 0 ? 0 : 1;
}
