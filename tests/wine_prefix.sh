#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up the Wine prefix named by WINEPREFIX, or brings it up to date, and
# waits until its Wine server has ended: Wine programs started at once on a
# prefix that does not exist yet each try to make it, and all but one fail.
# Usage: wine_prefix.sh (with WINEPREFIX set)
set -u
. "$(dirname "$0")/lib.sh"
need_tools wine wineserver
export WINEDEBUG=-all
wine wineboot --init || fail "wineboot failed in $WINEPREFIX"
wineserver -w
