#!/usr/bin/env bash
# Starts and stops the local services the tests talk to (none yet: the cloud
# store emulators join here).
set -euo pipefail
case "${1:-}" in
  start) ;;
  stop) ;;
  *) echo "usage: services.sh start|stop" >&2; exit 2 ;;
esac
