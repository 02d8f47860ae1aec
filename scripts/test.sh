#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs every test: the C++ tests
# through ctest, then pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Layer order of the includes first: it needs no build.
python3 tests/check_storage_layers.py
bash scripts/setup.sh
# Batched library files (the CI build): nothing one file declares for itself
# may reach a later file of its batch.
for dir in build/cpp build/py; do
  if grep -qsx "VELK_UNITY_LIBS:BOOL=ON" "$dir/CMakeCache.txt"; then
    python3 scripts/check_unity_batches.py "$dir"
  fi
done
bash scripts/services.sh start
trap 'bash scripts/services.sh stop' EXIT
# The walker, procedure and writer programs run twice: the second time
# (ctest label "flushed") with VELK_TEST_FLUSH=1, over flushed and compacted
# tables.
ctest --test-dir build/cpp --output-on-failure -j "$(nproc)"
VELK_TEST_BUILD_DIR="$root/build/cpp" .venv/bin/python -m pytest -q tests/py
# Every suite that reads data once more over flushed and compacted data:
# every commit, write statement (acypher too) and fully committed load is
# followed by flush() and compact(). Tests that arrange their own flushes,
# compactions or memtable state carry skip_flushed_pass (tests/py/conftest.py).
VELKDB_TEST_FLUSH=1 VELK_TEST_BUILD_DIR="$root/build/cpp" .venv/bin/python -m pytest -q \
  tests/py/test_cypher.py tests/py/test_cypher_scenario.py tests/py/test_cypher_conformance.py \
  tests/py/test_schema_commands.py tests/py/test_reads.py tests/py/test_read_model.py \
  tests/py/test_algo_procedures.py tests/py/test_acypher.py tests/py/test_scan_label_arrow.py \
  tests/py/test_query_robustness.py tests/py/test_values.py tests/py/test_load_parquet.py tests/py/test_load_parquet_roads.py \
  tests/py/test_load_vault.py tests/py/test_bulk_writes.py tests/py/test_flushed_pass.py \
  tests/py/test_property_lookups.py tests/py/test_reference.py tests/py/test_table_scans.py \
  tests/py/test_edge_table_reads.py tests/py/test_statement_reuse.py tests/py/test_search_call_roads.py tests/py/test_search_procedures.py tests/py/test_robustness.py \
  tests/py/test_large_commit_derived_state.py tests/py/test_staging.py tests/py/test_caches.py \
  tests/py/test_client_open.py tests/py/test_examples.py tests/py/test_flush.py tests/py/test_compact.py \
  tests/py/test_damaged_tables.py tests/py/test_store_robustness.py tests/py/test_vector_recall.py
