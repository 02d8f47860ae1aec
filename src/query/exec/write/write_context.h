#pragma once

// The per-statement record every write operator of one statement shares.

#include <cstdint>

#include "core/runtime/runtime.h"

namespace velk::writer {

struct WriteContext {
  uint64_t nodes_created = 0;
  uint64_t relationships_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t relationships_deleted = 0;
  uint64_t properties_set = 0;
  uint64_t labels_changed = 0;
  // How the batched and chunked MERGE and SET ran: batched lookups issued,
  // the most nodes one of them found, whether the chunked path evaluated
  // keys (0 or 1), the largest chunk and the number of chunks run, and the
  // rows answered by the statement's own earlier writes instead of storage.
  uint64_t batched_lookups = 0;
  uint64_t batch_max_found = 0;
  uint64_t correlated_path = 0;
  uint64_t max_chunk_rows = 0;
  uint64_t chunks = 0;
  uint64_t overlay_rows = 0;
  // The statement's deadline, tested before rows and edge types; null: none.
  const runtime::QueryContext* limits = nullptr;
};

using WriteStats = WriteContext;

}  // namespace velk::writer
