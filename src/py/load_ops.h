#pragma once

// The engine operations behind the Client's bulk loaders. Each holds the
// client's writer mutex for the whole load, commits included.

#include <string>

#include "load/vault_load.h"
#include "py/client_ops.h"

namespace velk::py {

// Walks, parses and loads the vault, then commits what is still staged.
OpResult<vault::VaultLoadReport> load_vault_op(WriterCell& cell, const std::string& path,
                                               const vault::VaultLoadOptions& options);

// One node (or edge) upsert per row of the Parquet file; commits at
// `commit_every` boundaries and leaves the rest staged. Failures read
// "velkdb storage error: {}".
OpResult<uint64_t> load_parquet_op(WriterCell& cell, const std::string& name, const std::string& path,
                                   uint64_t commit_every, bool edges);

}  // namespace velk::py
