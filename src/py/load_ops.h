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

}  // namespace velk::py
