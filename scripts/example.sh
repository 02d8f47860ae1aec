#!/usr/bin/env bash
# Sets up what the example needs and runs the quickstart on a file:// store.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
VELK_SETUP_CPP=0 bash scripts/setup.sh
.venv/bin/python examples/quickstart.py
