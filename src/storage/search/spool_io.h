#pragma once

#include <cstdint>
#include <span>

#include "storage/storage_error.h"

// Positioned I/O on the anonymous spool files of search builds; every call
// retries interrupted system calls and reports failures as StorageError::Io.
namespace velk::search {

StorageResult<void> write_all(int fd, std::span<const uint8_t> bytes);
StorageResult<uint64_t> file_position(int fd);
StorageResult<void> seek_to(int fd, uint64_t position);
// Fills `out` from the current position; a short file is an I/O error.
StorageResult<void> read_exact(int fd, std::span<uint8_t> out);

}  // namespace velk::search
