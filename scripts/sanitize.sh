#!/usr/bin/env bash
# Builds the C++ tests with a sanitizer into build/<kind> and runs them
# (the cloud tests against the emulators, as in scripts/test.sh).
#   bash scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer
#   bash scripts/sanitize.sh tsan   ThreadSanitizer
# Not part of CI: a cold build takes several times the plain one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
kind="${1:-asan}"
case "$kind" in
  asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" ;;
  tsan) flags="-fsanitize=thread" ;;
  *) echo "usage: $0 asan|tsan" >&2; exit 2 ;;
esac
VELK_SETUP_CPP=0 bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
export CC="${CC:-gcc}" CXX="${CXX:-g++}"
cmake -S . -B "build/$kind" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$root/.venv/bin/python" \
  -DVELK_PYTHON_MODULE=OFF -DVELK_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "build/$kind" -j "$(nproc)"
bash scripts/services.sh start
trap 'bash scripts/services.sh stop' EXIT
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" ctest --test-dir "build/$kind" --output-on-failure -j "$(nproc)"
