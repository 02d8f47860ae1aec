#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs every test: the C++ tests
# through ctest, then pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/services.sh start
trap 'bash scripts/services.sh stop' EXIT
ctest --test-dir build/cpp --output-on-failure -j "$(nproc)"
VELK_TEST_BUILD_DIR="$root/build/cpp" .venv/bin/python -m pytest -q tests/py
