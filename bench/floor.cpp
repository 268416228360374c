// SPDX-License-Identifier: MIT
// The floor under the probe's cost: exactly the probe's GLUT set-up and one
// extension-list query, then exit. What the probe takes beyond this is its
// own work.
#include <GL/glut.h>

int main(int argc, char** argv) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA);
  glutCreateWindow("Varnolet");
  return glGetString(GL_EXTENSIONS) != nullptr ? 0 : 1;
}
