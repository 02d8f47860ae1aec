#pragma once

// Spool files of a vector base build ("VV5SPL01"): a 12-byte header (magic,
// dimension) and row frames (u32 length, payload, CRC-32 of the payload).
// A payload is the NodeId, the components and the filter pairs. Files are
// created exclusively with mode 0600 and deleted when dropped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

// A spool being written or read, with its counts; the file goes with it.
struct VectorV5Spool {
  uint64_t row_count = 0;
  uint64_t byte_count = 0;
  SpoolFile file;
  // Reads go through this buffer; it is reset on every rewind.
  SpoolReadBuffer reader;
};

struct VectorV5SpoolRow {
  NodeId node_id;
  std::vector<float> components;
  std::vector<std::pair<std::string, std::string>> filters;
  std::string payload;
};

}  // namespace velk

namespace velk::vector_v5 {

inline constexpr std::string_view kSpoolMagic = "VV5SPL01";
inline constexpr uint64_t kSpoolHeaderLen = 12;
inline constexpr uint64_t kMaxFilters = 65536;
inline constexpr uint64_t kMaxFilterBytes = 16777216;

// A new "viduze05-spool-XXXXXX" file in `dir`, created exclusively.
StorageResult<SpoolFile> create_spool_file(const std::filesystem::path& dir);
// A spool file with its header written.
StorageResult<VectorV5Spool> create_spool(const std::filesystem::path& dir, uint64_t dimension);
std::string spool_header(uint32_t dimension);
// Appends one frame; the caller updates the counts.
StorageResult<void> write_spool_frame(SpoolFile& file, std::string_view payload);
// Rewinds and checks the header.
StorageResult<void> read_spool_header(VectorV5Spool& spool, uint64_t dimension);
// The next row, or nothing at the end of the spool.
StorageResult<std::optional<VectorV5SpoolRow>> read_spool_row(VectorV5Spool& spool, uint64_t dimension,
                                                              uint64_t max_frame);
// Decodes one payload whose frame checks passed.
StorageResult<VectorV5SpoolRow> decode_spool_payload(std::string payload, uint64_t dimension);

// Memory a row read back from a spool is charged: 4 per component, the
// payload, 48 + name + value per filter pair.
uint64_t spool_row_memory(const VectorV5SpoolRow& row);

}  // namespace velk::vector_v5
