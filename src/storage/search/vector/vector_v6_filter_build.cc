#include "storage/search/vector/vector_v6_filter_build.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "storage/search/spool_io.h"
#include "storage/search/vector/vector_v6_blocks.h"
#include "storage/search/vector/vector_v6_postings.h"

namespace velk::vector_v6 {

namespace {

constexpr std::string_view kPostingLabel = "vector external filter posting block";

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

// Cuts the file back to `position` and continues writing there.
StorageResult<void> truncate_to(int fd, uint64_t position) {
  while (::ftruncate(fd, static_cast<off_t>(position)) != 0) {
    if (errno != EINTR) return std::unexpected(StorageError(IoError::from_errno(errno)));
  }
  return search::seek_to(fd, position);
}

struct PostingsBuild {
  uint64_t rows;
  std::span<const std::string> properties;
  const BuildSettings& settings;
  int fd;
  FilterPostingsResult out{};
  std::vector<bool> dropped{};
  std::vector<uint64_t> property_start{};  // file position before its first block

  // The posting being built, for (ordinal, key).
  std::optional<uint32_t> ordinal{};
  std::string key{};
  std::optional<PostingBuilder> posting{};

  StorageResult<void> close() {
    if (!ordinal) return {};
    const uint32_t p = *ordinal;
    ordinal.reset();
    if (p >= properties.size()) return std::unexpected(inv("vector filter property ordinal is out of bounds"));
    auto& entry = out.entries[p];
    if (entry.values.size() >= settings.max_distinct_values) return drop(p);
    auto value = NativeFilterValue::from_ordered_key(key);
    if (!value) return std::unexpected(inv(value.error()));
    if (posting->cardinality() == 0) return std::unexpected(inv("vector v6 filter posting input is inconsistent"));
    if (entry.values.empty()) property_start[p] = VELK_TRY(search::file_position(fd));
    const auto& raw = posting->bytes();
    const auto block = VELK_TRY(write_block(raw, fd, settings.page_zstd_level, kPostingLabel));
    out.largest_raw_posting = std::max<uint64_t>(out.largest_raw_posting, raw.size());
    entry.values.push_back(search::FilterValueRef{
        std::move(*value), posting->cardinality(),
        posting->dense() ? search::FilterPostingEncoding::Dense : search::FilterPostingEncoding::Sparse, block});
    if (out.value_count == UINT64_MAX) return std::unexpected(inv("vector filter value count overflows"));
    ++out.value_count;
    return {};
  }

  // Too many distinct values: the property leaves the directory, and its
  // blocks, the last ones written, leave the file.
  StorageResult<void> drop(uint32_t p) {
    auto& entry = out.entries[p];
    VELK_TRY(truncate_to(fd, property_start[p]));
    out.value_count -= entry.values.size();
    entry.values.clear();
    dropped[p] = true;
    return {};
  }

  StorageResult<void> add(const ScratchRecord& r) {
    if (byte_codec::load_u64_le(r.id.data()) != 0) return std::unexpected(inv("vector filter ordinal exceeds u64"));
    uint64_t row = 0;
    for (size_t i = 8; i < 16; ++i) row = row << 8 | r.id[i];
    if (row >= rows) return std::unexpected(inv("vector filter observation leaves live ordinals"));
    if (!ordinal || *ordinal != r.ordinal || key != r.key) {
      VELK_TRY(close());
      if (r.ordinal < dropped.size() && dropped[r.ordinal]) return {};
      ordinal = r.ordinal;
      key = r.key;
      posting.emplace(rows);
    }
    return posting->add(row);
  }
};

}  // namespace

IndexNodeKey observation_row_id(uint64_t ordinal) {
  IndexNodeKey id{};
  for (size_t i = 0; i < 8; ++i) id[15 - i] = static_cast<uint8_t>(ordinal >> (8 * i));
  return id;
}

StorageResult<FilterPostingsResult> build_filter_postings(SecondaryIndexSorter sorter, uint64_t rows,
                                                          std::span<const std::string> properties,
                                                          const BuildSettings& settings, int fd) {
  auto stream = VELK_TRY(std::move(sorter).finish());
  const uint64_t bitmap = dense_posting_len(rows);
  const uint64_t workspace = std::max<uint64_t>(settings.memory_budget / 4, 4096);
  if (bitmap > workspace) {
    return std::unexpected(StorageError::precondition(fmt::format(
        "one vector native-filter bitmap requires {} bytes, above its {}-byte workspace", bitmap, workspace)));
  }
  PostingsBuild b{rows, properties, settings, fd};
  b.dropped.assign(properties.size(), false);
  b.property_start.assign(properties.size(), 0);
  for (const auto& name : properties) b.out.entries.push_back(search::FilterPropertyEntry{name, rows, {}});
  while (auto r = VELK_TRY(stream.next())) VELK_TRY(b.add(*r));
  VELK_TRY(b.close());
  stream.release();
  std::vector<search::FilterPropertyEntry> kept;
  for (size_t i = 0; i < properties.size(); ++i) {
    if (b.dropped[i]) {
      b.out.dropped.push_back(properties[i]);
    } else {
      kept.push_back(std::move(b.out.entries[i]));
    }
  }
  b.out.entries = std::move(kept);
  return std::move(b.out);
}

}  // namespace velk::vector_v6
