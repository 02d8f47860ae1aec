#!/usr/bin/env bash
# Installs what a fresh machine lacks and builds velkdb. Idempotent: a second
# run only rebuilds what changed.
#   VELK_SETUP_CPP=0  skip the C++ test and benchmark build
#   VELK_SETUP_PY=0   skip building and installing the Python package
#   VELK_JOBS=N       parallel compile jobs (default: the number of cores)
#   VELK_DEBUG_INFO=0 compile without debug information (the default when CI=true)
#   VELK_BUILD_BENCH=0 skip the C++ benchmarks (the default when CI=true)
#   VELK_UNITY_LIBS=1 compile the libraries in batches (the default when CI=true):
#                     a faster cold build, slower code, so not for benchmarks
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

log() { echo "[setup] $*"; }

# A cold build with the venv and the emulators takes about 10 GiB.
avail_kib="$(df -Pk "$root" | awk 'NR==2 {print $4}')"
if [[ -n "$avail_kib" && "$avail_kib" -lt $((12 * 1024 * 1024)) ]]; then
  log "warning: only $((avail_kib / 1024)) MiB free under $root; a cold build needs about 10 GiB"
fi

# 1. Debian packages.
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < scripts/apt-packages.txt
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# 2. The virtual environment with the pinned Python packages.
venv="$root/.venv"
py="${VELK_PYTHON:-python3}"
if [[ ! -x "$venv/bin/python" ]]; then
  log "creating $venv"
  "$py" -m venv "$venv"
fi
stamp="$venv/.requirements.sha"
want="$(sha256sum requirements-dev.txt | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  log "installing Python packages"
  "$venv/bin/python" -m pip install -q --no-cache-dir --upgrade pip
  "$venv/bin/python" -m pip install -q --no-cache-dir -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# build/cpp and build/py compile the same sources: let them share entries.
export CCACHE_BASEDIR="$root"
export CC="${CC:-gcc}" CXX="${CXX:-g++}"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs="${VELK_JOBS:-$(nproc)}"
debug_info=ON
[[ "${VELK_DEBUG_INFO:-$([[ "${CI:-}" == "true" ]] && echo 0 || echo 1)}" == "0" ]] && debug_info=OFF
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
# CI runs no benchmark: it does not build them unless asked.
build_bench=ON
[[ "${VELK_BUILD_BENCH:-$([[ "${CI:-}" == "true" ]] && echo 0 || echo 1)}" == "0" ]] && build_bench=OFF
# Batched library files: CI's cold build is its longest step, while the
# module that benchmarks and wheels use is compiled file by file.
unity_libs=OFF
[[ "${VELK_UNITY_LIBS:-$([[ "${CI:-}" == "true" ]] && echo 1 || echo 0)}" == "1" ]] && unity_libs=ON

# 3. C++ libraries, tests and benchmarks.
if [[ "${VELK_SETUP_CPP:-1}" != "0" ]]; then
  # Configure again when the debug-information choice changed: the cache
  # would otherwise keep the first one.
  if [[ ! -f build/cpp/build.ninja ]] ||
     ! grep -qx "VELK_DEBUG_INFO:BOOL=$debug_info" build/cpp/CMakeCache.txt ||
     ! grep -qx "VELK_BUILD_BENCH:BOOL=$build_bench" build/cpp/CMakeCache.txt ||
     ! grep -qx "VELK_UNITY_LIBS:BOOL=$unity_libs" build/cpp/CMakeCache.txt; then
    cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPython_EXECUTABLE="$venv/bin/python" -DVELK_PYTHON_MODULE=OFF -DVELK_DEBUG_INFO="$debug_info" \
      -DVELK_BUILD_BENCH="$build_bench" -DVELK_UNITY_LIBS="$unity_libs" >/dev/null
  fi
  log "building C++ (build/cpp)"
  cmake --build build/cpp -j "$jobs"
fi

# 4. The Python package, built into the venv with a persistent build folder.
if [[ "${VELK_SETUP_PY:-1}" == "0" ]]; then
  log "ready (Python package not rebuilt)"
  exit 0
fi
log "building the velkdb package"
"$venv/bin/python" -m pip install -q --no-cache-dir --no-build-isolation --no-deps \
  -C build-dir=build/py -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.Python_EXECUTABLE="$venv/bin/python" -C cmake.define.VELK_DEBUG_INFO="$debug_info" \
  -C cmake.define.VELK_UNITY_LIBS="$unity_libs" .
log "ready"
