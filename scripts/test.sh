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
# The read and Cypher suites once more over flushed and compacted data: every
# commit and write statement is followed by flush() and compact().
VELKDB_TEST_FLUSH=1 VELK_TEST_BUILD_DIR="$root/build/cpp" .venv/bin/python -m pytest -q \
  tests/py/test_cypher.py tests/py/test_cypher_scenario.py tests/py/test_cypher_conformance.py \
  tests/py/test_schema_commands.py tests/py/test_reads.py tests/py/test_read_model.py \
  tests/py/test_algo_procedures.py tests/py/test_acypher.py tests/py/test_scan_label_arrow.py \
  tests/py/test_query_robustness.py tests/py/test_values.py tests/py/test_load_parquet.py \
  tests/py/test_load_vault.py tests/py/test_property_lookups.py
