#include "storage/lsm/legacy_property_sidecar.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace velk {

namespace {

constexpr const char* kVar = "VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES";
constexpr size_t kWriteBytes = 65536;

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

}  // namespace

StorageError legacy_sidecar_requires_error(uint64_t bytes, uint64_t limit) {
  return StorageError::precondition(
      fmt::format("legacy property sidecar requires {} bytes, above {}={}", bytes, kVar, limit));
}

StorageResult<std::optional<uint64_t>> legacy_property_index_max_bytes() {
  return legacy_property_index_max_bytes_from(std::getenv(kVar));
}

StorageResult<std::optional<uint64_t>> legacy_property_index_max_bytes_from(const char* value) {
  if (!value) return std::optional<uint64_t>(UINT64_MAX);
  std::string_view text(value);
  if (!text::is_valid_utf8(text))
    return std::unexpected(StorageError::precondition(fmt::format("{} is not valid UTF-8", kVar)));
  auto n = parse_u64_strict(text);
  if (!n) return std::unexpected(StorageError::precondition(fmt::format("invalid {}={}: {}", kVar, text, n.error())));
  if (*n == 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(*n);
}

StorageResult<LegacyPropertySidecarWriter> LegacyPropertySidecarWriter::open(uint64_t limit) {
  SpoolFile file = VELK_TRY(SpoolFile::create(spool_directory()));
  if (limit < kLegacySidecarHeaderBytes)
    return std::unexpected(legacy_sidecar_requires_error(kLegacySidecarHeaderBytes, limit));
  LegacyPropertySidecarWriter w(std::move(file), limit);
  w.buffer_.assign(kLegacySidecarHeaderBytes, '\0');
  w.written_ = kLegacySidecarHeaderBytes;
  return w;
}

StorageResult<void> LegacyPropertySidecarWriter::reserve(uint64_t n) const {
  if (written_ > UINT64_MAX - n) return std::unexpected(StorageError::invariant("legacy property map exceeds u64"));
  if (written_ + n > limit_) return std::unexpected(legacy_sidecar_requires_error(written_ + n, limit_));
  return {};
}

StorageResult<void> LegacyPropertySidecarWriter::put(std::string_view bytes) {
  buffer_.append(bytes);
  written_ += bytes.size();
  if (buffer_.size() >= kWriteBytes) VELK_TRY(drain());
  return {};
}

StorageResult<void> LegacyPropertySidecarWriter::drain() {
  if (buffer_.empty()) return {};
  VELK_TRY(file_.write_all(buffer_));
  buffer_.clear();
  return {};
}

StorageResult<void> LegacyPropertySidecarWriter::count_entry() {
  if (count_ == UINT64_MAX)
    return std::unexpected(StorageError::invariant("legacy property map entry count exceeds u64"));
  ++count_;
  return {};
}

StorageResult<void> LegacyPropertySidecarWriter::write_key(std::string_view key) {
  VELK_TRY(reserve(8));
  std::string len;
  put_u64(len, key.size());
  VELK_TRY(put(len));
  VELK_TRY(reserve(key.size()));
  VELK_TRY(put(key));
  return {};
}

StorageResult<void> LegacyPropertySidecarWriter::push_unique_entry(std::string_view key, const IndexNodeKey& id) {
  VELK_TRY(write_key(key));
  VELK_TRY(reserve(16));
  VELK_TRY(put(std::string_view(reinterpret_cast<const char*>(id.data()), 16)));
  return count_entry();
}

StorageResult<void> LegacyPropertySidecarWriter::posting_head(std::string_view key, uint64_t length) {
  if (length % 16 != 0)
    return std::unexpected(StorageError::invariant("legacy equality posting is not NodeId-aligned"));
  VELK_TRY(write_key(key));
  VELK_TRY(reserve(8));
  std::string n;
  put_u64(n, length / 16);
  VELK_TRY(put(n));
  return reserve(length);
}

StorageResult<void> LegacyPropertySidecarWriter::push_posting_entry(std::string_view key, std::string_view posting) {
  VELK_TRY(posting_head(key, posting.size()));
  VELK_TRY(put(posting));
  return count_entry();
}

StorageResult<void> LegacyPropertySidecarWriter::push_posting_entry(std::string_view key, SpoolFile& file,
                                                                    uint64_t file_len, std::string_view tail) {
  if (file_len > UINT64_MAX - tail.size())
    return std::unexpected(StorageError::invariant("legacy property map exceeds u64"));
  VELK_TRY(posting_head(key, file_len + tail.size()));
  VELK_TRY(drain());
  VELK_TRY(file.rewind());
  const uint64_t copied = VELK_TRY(file_.copy_from(file.fd()));
  if (copied != file_len)
    return std::unexpected(StorageError::invariant("legacy property posting scratch length changed"));
  written_ += copied;
  VELK_TRY(put(tail));
  return count_entry();
}

StorageResult<std::pair<SpoolFile, uint64_t>> LegacyPropertySidecarWriter::finish() && {
  VELK_TRY(drain());
  std::string n;
  put_u64(n, count_);
  VELK_TRY(file_.write_at(0, n));
  if (VELK_TRY(file_.file_size()) != written_)
    return std::unexpected(StorageError::invariant("legacy property map spool length changed"));
  VELK_TRY(file_.sync());
  VELK_TRY(file_.rewind());
  return std::pair<SpoolFile, uint64_t>(std::move(file_), written_);
}

}  // namespace velk
