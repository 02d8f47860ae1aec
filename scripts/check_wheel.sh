#!/usr/bin/env bash
# Builds the wheel as a user would (`pip wheel .`, isolated build), checks
# that it is lean (under 40 MB, no debug sections), then installs it into an
# empty virtual environment once per pyarrow release at the ends of the
# supported range and runs a query, a Parquet load and a flush there.
# Slow (a full compile in a fresh build environment): not part of test.sh.
#   VELK_WHEEL_DIR=DIR           where the wheel goes (default: a temp dir)
#   VELK_PYARROW_VERSIONS="A B"  the pyarrow releases to try (default: the
#                                lowest and highest of the range that
#                                pyproject.toml allows)
#   VELK_JOBS=N                  parallel compile jobs (default: the cores)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
py="${VELK_PYTHON:-python3}"
max_bytes=$((40 * 1000 * 1000))
work="$(mktemp -d /tmp/velkdb-wheel.XXXXXX)"
trap 'rm -rf "$work"' EXIT
out="${VELK_WHEEL_DIR:-$work/dist}"
mkdir -p "$out"
rm -f "$out"/velkdb-*.whl

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CMAKE_BUILD_PARALLEL_LEVEL="${VELK_JOBS:-$(nproc)}"
start=$(date +%s)
"$py" -m pip wheel -q --no-deps -w "$out" .
wheel="$(ls "$out"/velkdb-*.whl)"
size=$(stat -c %s "$wheel")
echo "[wheel] built $(basename "$wheel") in $(($(date +%s) - start)) s: $size bytes"
if ((size >= max_bytes)); then
  echo "[wheel] FAIL: $size bytes, the limit is $max_bytes" >&2
  exit 1
fi

mkdir "$work/unpacked"
"$py" -m zipfile -e "$wheel" "$work/unpacked"
for f in velkdb/__init__.py velkdb/__init__.pyi velkdb/_lib.pyi velkdb/py.typed; do
  [[ -f "$work/unpacked/$f" ]] || { echo "[wheel] FAIL: $f missing" >&2; exit 1; }
done
so="$(ls "$work"/unpacked/velkdb/_lib*.so)"
if readelf -S --wide "$so" | grep -q '\.debug_'; then
  echo "[wheel] FAIL: $(basename "$so") carries debug sections" >&2
  exit 1
fi
echo "[wheel] $(basename "$so"): $(stat -c %s "$so") bytes, no debug sections;" \
  "needs $(readelf -d "$so" | grep -oE 'lib(arrow|parquet)\.so\.[0-9]+' | tr '\n' ' ')"

if [[ -z "${VELK_PYARROW_VERSIONS:-}" ]]; then
  # The range pyproject.toml declares, and the releases the registry serves in it.
  spec="$(sed -n 's/^dependencies = \["pyarrow\(.*\)"\]$/\1/p' pyproject.toml)"
  all="$("$py" -m pip index versions pyarrow 2>/dev/null | sed -n 's/^Available versions: //p' | tr -d ' ' | tr ',' '\n')"
  in_range="$("$py" - "$spec" $all <<'PY'
import sys
try:
    from packaging.specifiers import SpecifierSet
    from packaging.version import Version
except ImportError:  # pip carries its own copy
    from pip._vendor.packaging.specifiers import SpecifierSet
    from pip._vendor.packaging.version import Version
spec = SpecifierSet(sys.argv[1])
ok = sorted((v for v in map(Version, sys.argv[2:]) if v in spec))
print(ok[0], ok[-1] if len(ok) > 1 else "")
PY
)"
  VELK_PYARROW_VERSIONS="$in_range"
fi

"$py" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
for version in $VELK_PYARROW_VERSIONS; do
  "$work/venv/bin/python" -m pip install -q "pyarrow==$version"
  (cd "$work" && "$work/venv/bin/python" - "$work/store-$version" <<'PY'
import sys, uuid
import pyarrow as pa
import pyarrow.parquet as pq
import velkdb

db = velkdb.Client(f"file://{sys.argv[1]}?ns=wheel")
db.cypher("UNWIND range(1, 3) AS i CREATE (:Item {n: i})")
table = db.cypher("MATCH (i:Item) RETURN sum(i.n) AS total").to_arrow()
assert table.column("total").to_pylist() == [6], table
ids = [uuid.uuid4().bytes for _ in range(2)]
pq.write_table(pa.table({"node_id": pa.array(ids, pa.binary(16)), "name": ["a", "b"]}), f"{sys.argv[1]}.parquet")
assert db.load_parquet_nodes("Row", f"{sys.argv[1]}.parquet") == 2
db.commit()
db.flush()
assert velkdb.Client(f"file://{sys.argv[1]}?ns=wheel").cypher("MATCH (r:Row) RETURN count(*) AS n").first() == {"n": 2}
print(f"[wheel] velkdb {velkdb.__version__} with pyarrow {pa.__version__}: query, Parquet load and flush ok")
PY
  )
done
echo "[wheel] ok"
