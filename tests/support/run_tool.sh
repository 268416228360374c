#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run_tool.sh TOOL ARG... runs TOOL, or skips the test when TOOL is missing
# (under VARNOLET_STRICT_TESTS=1, fails it).
. "$(dirname "$0")/lib.sh"
need_tools "$1"
exec "$@"
