#!/usr/bin/env bash
# Starts the program; under a virtual display when there is no real one.
set -euo pipefail
bin="$1"
export GSETTINGS_BACKEND="${GSETTINGS_BACKEND:-memory}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$bin"
fi
exec "$bin"
