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
  // The statement's deadline, tested before rows and edge types; null: none.
  const runtime::QueryContext* limits = nullptr;
};

using WriteStats = WriteContext;

}  // namespace velk::writer
