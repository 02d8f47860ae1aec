#pragma once

// The blocks of a vector delta segment (pages and filter postings): one zstd
// frame each, with a CRC-32 of the stored bytes and a non-zero XXH3-64 of
// the raw ones. Also the spool files the builder stages a segment in.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/search/segment_footer.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk::vector_v6 {

// Compresses `raw` at `level` and appends it at the file's position, which
// becomes the block's offset. `label` names the block in messages.
StorageResult<search::SearchBlockRef> write_block(std::span<const uint8_t> raw, int fd, int level,
                                                  std::string_view label);

// Checks the bytes a range read returned for the block and decompresses
// them; the raw bytes are checked against the reference's digest.
StorageResult<std::vector<uint8_t>> fetch_block(std::span<const uint8_t> stored, const search::SearchBlockRef& ref,
                                                std::string_view label);

// A new anonymous file in the spool directory (VELKDB_SPOOL_DIR, else the
// system temporary directory), gone once closed.
StorageResult<SpoolFile> open_spool_tempfile();

// Copies `reader` from its position to its end onto `writer`'s position, in
// 8 KiB chunks; returns the bytes copied.
StorageResult<uint64_t> copy_reader_to_writer(int reader, SpoolFile& writer);

}  // namespace velk::vector_v6
