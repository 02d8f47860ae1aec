#include "storage/search/version_writer.h"

#include "storage/search/spool_io.h"

namespace velk::search_delta {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

}  // namespace

SearchVersionWriter::SearchVersionWriter(SpoolFile file, uint64_t table_start)
    : file_(std::move(file)), table_start_(table_start), page_(kRecordsPerPage * kRecordLen) {}

StorageResult<SearchVersionWriter> SearchVersionWriter::open(SpoolFile file) {
  auto start = VELK_TRY(search::file_position(file.fd()));
  const std::array<uint8_t, kHeaderLen> zeros{};
  VELK_TRY(search::write_all(file.fd(), zeros));
  return SearchVersionWriter(std::move(file), start);
}

StorageResult<void> SearchVersionWriter::push_record(const SearchVersionRecord& record) {
  if (record.lsn == 0) return std::unexpected(inv("search version record uses reserved LSN zero"));
  if (record.live_ordinal && *record.live_ordinal == kSuppressSentinel) {
    return std::unexpected(inv("search version live ordinal uses the suppress sentinel"));
  }
  if (last_ && !(record.node_id > *last_)) {
    return std::unexpected(inv("search version records are not strictly sorted by NodeId"));
  }
  if (page_records_ == kRecordsPerPage) VELK_TRY(encode_sparse_directory());
  const size_t at = page_.size();
  record.encode(page_);
  digest_.update(page_.view().subspan(at));
  ++page_records_;
  if (!page_first_) page_first_ = record.node_id;
  page_last_ = record.node_id;
  page_min_lsn_ = std::min(page_min_lsn_, record.lsn);
  page_max_lsn_ = std::max(page_max_lsn_, record.lsn);
  if (record.is_live()) {
    if (page_live_ == UINT32_MAX) return std::unexpected(inv("search version page live count overflows"));
    ++page_live_;
    if (live_count_ == UINT64_MAX) return std::unexpected(inv("search version live count overflows"));
    ++live_count_;
  } else {
    if (page_suppress_ == UINT32_MAX) return std::unexpected(inv("search version page suppress count overflows"));
    ++page_suppress_;
    if (suppress_count_ == UINT64_MAX) return std::unexpected(inv("search version suppress count overflows"));
    ++suppress_count_;
  }
  if (record_count_ == UINT64_MAX) return std::unexpected(inv("search version record count overflows"));
  ++record_count_;
  if (!first_) first_ = record.node_id;
  last_ = record.node_id;
  min_lsn_ = std::min(min_lsn_, record.lsn);
  max_lsn_ = std::max(max_lsn_, record.lsn);
  return {};
}

StorageResult<void> SearchVersionWriter::encode_sparse_directory() {
  if (page_records_ == 0) return {};
  if (directory_.size() >= kMaxPages) {
    return std::unexpected(inv("search version table exceeds the bounded sparse directory"));
  }
  if (page_records_ > record_count_) return std::unexpected(inv("search version page accounting underflows"));
  VELK_TRY(search::write_all(file_.fd(), page_.view()));
  SearchVersionDirectoryEntry e;
  e.first_node_id = *page_first_;
  e.last_node_id = page_last_;
  e.first_record = record_count_ - page_records_;
  e.record_count = page_records_;
  e.live_count = page_live_;
  e.suppress_count = page_suppress_;
  e.page_crc32 = checksum::crc32(page_.view());
  e.min_lsn = page_min_lsn_;
  e.max_lsn = page_max_lsn_;
  directory_.push_back(e);
  page_ = byte_codec::ByteWriter(kRecordsPerPage * kRecordLen);
  page_records_ = 0;
  page_first_.reset();
  page_live_ = 0;
  page_suppress_ = 0;
  page_min_lsn_ = UINT64_MAX;
  page_max_lsn_ = 0;
  return {};
}

StorageResult<std::pair<SpoolFile, SearchVersionTableRef>> encode(SearchVersionWriter w) {
  if (w.record_count_ == 0) {
    return std::unexpected(inv("empty search delta must use ProvenEmpty coverage, not a version table"));
  }
  VELK_TRY(w.encode_sparse_directory());
  const int fd = w.file_.fd();
  uint64_t records_end = 0;
  if (__builtin_mul_overflow(w.record_count_, kRecordLen, &records_end) ||
      __builtin_add_overflow(records_end, kHeaderLen, &records_end) ||
      __builtin_add_overflow(records_end, w.table_start_, &records_end)) {
    return std::unexpected(inv("search version table offset overflows"));
  }
  auto pos = VELK_TRY(search::file_position(fd));
  if (pos != records_end) return std::unexpected(inv("search version writer position disagrees with record count"));
  if (w.directory_.size() > kMaxPages) {
    return std::unexpected(inv("search version directory exceeds the bounded resident limit"));
  }
  byte_codec::ByteWriter dir(w.directory_.size() * kDirectoryEntryLen);
  for (const auto& e : w.directory_) e.encode(dir);
  const uint64_t directory_xxh3 = checksum::xxh3_64_nonzero(dir.view());
  VELK_TRY(search::write_all(fd, dir.view()));
  auto end = VELK_TRY(search::file_position(fd));
  if (end < w.table_start_) return std::unexpected(inv("search version table end precedes its start"));
  if (w.directory_.size() > UINT32_MAX) return std::unexpected(inv("search version page count exceeds u32"));

  SearchVersionHeader h;
  h.record_count = w.record_count_;
  h.live_count = w.live_count_;
  h.suppress_count = w.suppress_count_;
  h.page_count = static_cast<uint32_t>(w.directory_.size());
  h.directory_offset = kHeaderLen + kRecordLen * w.record_count_;
  h.directory_len = kDirectoryEntryLen * w.directory_.size();
  h.min_lsn = w.min_lsn_;
  h.max_lsn = w.max_lsn_;
  h.min_node_id = *w.first_;
  h.max_node_id = *w.last_;
  h.semantic_digest = checksum::nonzero_digest(w.digest_.digest());
  h.directory_xxh3 = directory_xxh3;
  auto ref = VELK_TRY(h.reference_at(w.table_start_));
  ref.length = end - w.table_start_;
  VELK_TRY(check_table_reference(ref));

  const auto header = h.encode();
  VELK_TRY(search::seek_to(fd, w.table_start_));
  VELK_TRY(search::write_all(fd, header));
  VELK_TRY(search::seek_to(fd, end));
  return std::pair{std::move(w.file_), ref};
}

}  // namespace velk::search_delta
