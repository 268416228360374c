// SPDX-License-Identifier: MIT
// The plain program that the probe is held to: the same GLUT set-up, the
// same queries and look-up, then the same report written as a plain
// open(O_WRONLY|O_CREAT|O_TRUNC), write and close write it, with one
// descriptor. Exits 0 where the report was written, 1 where it could not
// be, saying why. Linked with the real GLUT and driver, the real-driver
// test finds with it the lowest descriptor limit at which a plain program
// writes its report; linked with the stand-in platform, the writer's tests
// compare what it does with what the probe does.
#include <GL/glut.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "probe/entry_point.h"

namespace {

const char* text(GLenum name) {
  const GLubyte* answer = glGetString(name);
  return answer != nullptr ? reinterpret_cast<const char*>(answer) : "";
}

std::string addressLine(std::uintptr_t address) {
  if (address == 0) return "Failed to get address of glBindBufferARB function\n";
  std::array<char, 64> line{};
  std::snprintf(line.data(), line.size(), "Address of glBindBufferARB is %08" PRIXPTR "\n",
                address);
  return line.data();
}

int fail() {
  std::perror("plain_open: ExtensionsSupport.txt");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA);
  glutCreateWindow("Varnolet");
  const std::string extensions = text(GL_EXTENSIONS);
  const int report = open("ExtensionsSupport.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (report == -1) return fail();
  std::string bytes = addressLine(lookUpEntryPoint("glBindBufferARB"));
  bytes += extensions.find("GL_ARB_vertex_buffer_object") != std::string::npos
               ? "Found GL_ARB_vertex_buffer_object support for this card\n\n"
               : "Failed to find GL_ARB_vertex_buffer_object support\n\n";
  bytes += "\nSupported Extensions: \n" + extensions;
  bytes += std::string("\nRenderer: \n") + text(GL_RENDERER);
  bytes += std::string("\nVersion: \n") + text(GL_VERSION);
  bytes += std::string("\nVender: \n") + text(GL_VENDOR);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t step = write(report, bytes.data() + done, bytes.size() - done);
    if (step == 0) errno = EIO;
    if (step <= 0 && errno != EINTR) return fail();
    if (step > 0) done += static_cast<std::size_t>(step);
  }
  return close(report) == 0 ? 0 : fail();
}
