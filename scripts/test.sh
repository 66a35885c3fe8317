#!/usr/bin/env bash
# Runs the whole suite. GUI tests need a display: without one the suite runs
# under a single virtual display shared by every test.
set -euo pipefail
build="$1"
export GSETTINGS_BACKEND="${GSETTINGS_BACKEND:-memory}"
if [ -d tests/mcp-servers ] && [ -f tests/mcp-servers/package-lock.json ] && [ ! -d tests/mcp-servers/node_modules ]; then
  (cd tests/mcp-servers && npm ci --silent --no-audit --no-fund)
fi
cmd=(ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "${cmd[@]}"
fi
exec "${cmd[@]}"
