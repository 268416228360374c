#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One run of the probe on the stand-in platform under valgrind's memcheck: no
# invalid read or write, no use of uninitialised memory, no leak of our own.
# The stand-in links no GLUT and no driver, so nothing needs suppressing.
# Usage: memcheck_test.sh PATH_TO_VARNOLET_STANDIN
set -u
. "$(dirname "$0")/../support/lib.sh"
standin=$(realpath "$1")
need_tools valgrind
make_work
mkdir "$work/platform" "$work/run"
# Every path of the run: the name found, an address written, a null vendor.
printf 'GL_ARB_multitexture GL_ARB_vertex_buffer_object' >"$work/platform/extensions"
printf 'R' >"$work/platform/renderer"
printf 'V' >"$work/platform/version"
printf '7F02A5CAB680' >"$work/platform/address"

cd "$work/run" || exit 1
VARNOLET_STANDIN=$work/platform valgrind --quiet --error-exitcode=99 --track-origins=yes \
  --leak-check=full --errors-for-leak-kinds=definite,indirect "$standin" >out 2>err
status=$?
# valgrind before 3.20 cannot read the DWARF 5 that clang 14 writes.
! grep -q "unhandled dwarf2 abbrev form code" err ||
  skip "$(valgrind --version) cannot read this build's debug information (DWARF 5)"
[ "$status" = 0 ] || fail "status $status: $(cat err)"
[ "$(cat out)" = 20 ] || fail "console line $(cat out)"
grep -q '^Address of glBindBufferARB is 7F02A5CAB680$' ExtensionsSupport.txt || fail "no report"
echo "PASS"
