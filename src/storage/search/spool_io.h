#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

// Positioned I/O on the anonymous spool files of search builds; every call
// retries interrupted system calls and reports failures as StorageError::Io.
namespace velk::search {

// An anonymous spool file in `dir`, or in the system temporary directory.
StorageResult<SpoolFile> create_spool_file(const std::optional<std::filesystem::path>& dir);
StorageResult<uint64_t> file_length(int fd);
// Fills `out` from `offset` without moving the file position.
StorageResult<void> pread_exact(int fd, uint64_t offset, std::span<uint8_t> out);
StorageResult<void> write_all(int fd, std::span<const uint8_t> bytes);
StorageResult<uint64_t> file_position(int fd);
StorageResult<void> seek_to(int fd, uint64_t position);
// Fills `out` from the current position; a short file is an I/O error.
StorageResult<void> read_exact(int fd, std::span<uint8_t> out);

}  // namespace velk::search
