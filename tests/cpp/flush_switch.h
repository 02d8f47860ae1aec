#pragma once

// VELK_TEST_FLUSH=1 runs the read, executor and writer tests over tables:
// the shared fixtures follow every commit with a flush and, when one is
// due, a compaction pass, as the Python suites' flushed pass does. Tests
// of the memtable itself opt out (`Graph::flush_writes`).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "storage/lsm/compaction_executor.h"
#include "storage/lsm/compaction_due.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/session/writer_session.h"

namespace velk::test {

inline bool flush_after_writes() {
  const char* v = std::getenv("VELK_TEST_FLUSH");
  return v != nullptr && std::string_view(v) == "1";
}

// One compaction pass over the session's namespace, installed.
inline void compact_once(WriterSession& s) {
  const CompactionBasis basis = s.compaction_basis();
  auto prepared = execute_compaction(basis, CompactionContext{s.store(), nullptr}, basis.manifest().schema,
                                     compaction_base_bytes(), compaction_level_ratio());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  auto installed = s.install_compaction(std::move(*prepared));
  ASSERT_TRUE(installed) << installed.error().to_string();
}

// The same pass when the session's tables are due one (as the client's
// compact() decides).
inline void compact_if_due(WriterSession& s) {
  const CompactionBasis basis = s.compaction_basis();
  if (!compaction_due(basis.manifest(), compaction_base_bytes(), compaction_level_ratio())) return;
  compact_once(s);
}

// Writes the committed memtable into tables, then compacts when due.
inline void flush_and_compact(WriterSession& s) {
  auto flushed = s.flush(s.manifest().schema);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  compact_if_due(s);
}

}  // namespace velk::test
