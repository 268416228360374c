#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# run_tool.sh TOOL ARG... runs TOOL, or skips the test when TOOL is missing
# (in CI, fails it).
. "$(dirname "$0")/lib.sh"
need_tools "$1"
exec "$@"
