#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up the Wine prefix named by WINEPREFIX, or brings it up to date, then
# starts its Wine server for the whole test run. Wine programs started at
# once on a prefix that does not exist yet each try to make it, and all but
# one fail; and a Wine server that quits whenever its last program ends can
# be met on its way out by the next one ("recvmsg: Connection reset by
# peer"). The server stays until "wine_prefix.sh stop" (the fixture's
# cleanup) stops it, which it does whether or not one is still running.
# Usage: wine_prefix.sh [stop] (with WINEPREFIX set)
set -u
. "$(dirname "$0")/lib.sh"
need_tools wine wineserver
export WINEDEBUG=-all
if [ "${1:-}" = stop ]; then
  wineserver -k 2>/dev/null
  exit 0
fi
# A server that an earlier run left up (ctest --repeat runs this again
# before its cleanup) would be waited for below for ever.
wineserver -k 2>/dev/null
wine wineboot --init || fail "wineboot failed in $WINEPREFIX"
wineserver -w
# The server, and the services that the prefix's first program starts, with
# their output closed: each would otherwise hold the output of the test that
# started it, and ctest waits for that to close.
wineserver -p </dev/null >/dev/null 2>&1 || fail "the Wine server did not start in $WINEPREFIX"
wine wineboot </dev/null >/dev/null 2>&1 || fail "wineboot failed in $WINEPREFIX"
