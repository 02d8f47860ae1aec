#include "storage/index/paged_index_builder.h"

#include <algorithm>
#include <cstring>

#include "core/checksum.h"
#include "core/env.h"

namespace velk {

namespace {

constexpr size_t kValueWriteBytes = 65536;

StorageError invariant(const char* m) { return StorageError::invariant(m); }

using paged_le::bytes_of;

uint32_t separator_crc(uint32_t child, std::string_view key) {
  uint8_t c[4];
  std::memcpy(c, &child, 4);
  return checksum::crc32_update(checksum::crc32(std::span<const uint8_t>(c, 4)), bytes_of(key));
}

// Fails when the scratch has a byte left after its last record.
StorageResult<void> expect_scratch_end(SpoolFile& scratch, SpoolReadBuffer& input) {
  auto byte = input.read_byte(scratch.fd());
  if (!byte) return std::unexpected(StorageError(std::move(byte).error()));
  if (*byte) return std::unexpected(invariant("paged-index separator scratch has trailing bytes"));
  return {};
}

}  // namespace

// ---- leaf packing ----

StorageResult<void> PagedLeafPacker::check_order(std::string_view key) const {
  if (last_key_ && compare_index_keys(key, *last_key_) <= 0)
    return std::unexpected(invariant("paged-index input keys must be strictly ascending"));
  return {};
}

bool PagedLeafPacker::must_flush_before(uint64_t entry_size) const {
  const uint64_t len = body_.size();
  return leaf_entries_ > 0 && (entry_size > UINT64_MAX - len || len + entry_size > kPagedPageBody);
}

bool PagedLeafPacker::fresh_key_strings() { return env::switch_on("VELKDB_PAGED_KEY_FRESH_STRINGS"); }

StorageResult<void> PagedLeafPacker::admit(std::string_view key) {
  if (leaf_entries_ == UINT32_MAX) return std::unexpected(invariant("paged-index leaf entry count overflow"));
  if (entry_count_ == UINT64_MAX) return std::unexpected(invariant("paged-index entry count overflow"));
  ++leaf_entries_;
  ++entry_count_;
  // Assigned in place: a new string per key cost an allocation per entry.
  // VELKDB_PAGED_KEY_FRESH_STRINGS=1 makes a new one each time.
  if (last_key_ && !fresh_keys_) {
    last_key_->assign(key);
  } else {
    last_key_.emplace(key);
  }
  return {};
}

StorageResult<std::string> PagedLeafPacker::take_page(uint32_t next_leaf) {
  std::string page = VELK_TRY(PagedIndexPage::encode(true, kPagedLeafPage, leaf_entries_, next_leaf, body_));
  body_.clear();
  body_.reserve(kPagedPageBody);
  leaf_entries_ = 0;
  return page;
}

// ---- separator scratch ----

StorageResult<void> append_separator_record(std::string& out, std::string_view key, uint32_t child) {
  if (key.size() > UINT32_MAX) return std::unexpected(invariant("paged-index scratch separator exceeds u32"));
  paged_le::put_u32(out, static_cast<uint32_t>(key.size()));
  paged_le::put_u32(out, child);
  paged_le::put_u32(out, separator_crc(child, key));
  out.append(key);
  return {};
}

StorageResult<void> write_separator_record(SpoolFile& scratch, std::string_view key, uint32_t child) {
  std::string rec;
  rec.reserve(12 + key.size());
  VELK_TRY(append_separator_record(rec, key, child));
  VELK_TRY(scratch.write_all(rec));
  return {};
}

StorageResult<std::pair<std::string, uint32_t>> read_separator_record(SpoolFile& scratch, SpoolReadBuffer& input) {
  uint8_t head[12];
  VELK_TRY(input.read_exact(scratch.fd(), head));
  std::string_view h(reinterpret_cast<const char*>(head), 12);
  const uint32_t len = paged_le::get_u32(h, 0);
  const uint32_t child = paged_le::get_u32(h, 4);
  const uint32_t crc = paged_le::get_u32(h, 8);
  if (len > 65535) return std::unexpected(invariant("paged-index scratch separator exceeds wire key limit"));
  std::string key(len, '\0');
  VELK_TRY(input.read_exact(scratch.fd(), std::span(reinterpret_cast<uint8_t*>(key.data()), len)));
  if (separator_crc(child, key) != crc)
    return std::unexpected(invariant("paged-index separator scratch checksum mismatch"));
  return std::pair{std::move(key), child};
}

// ---- pushes ----

StorageResult<bool> PagedIndexBuilder::push(std::string_view key, uint64_t entry_size) {
  if (key.size() > 65535) return std::unexpected(invariant("paged-index key exceeds 65535 bytes"));
  VELK_TRY(leaf_.check_order(key));
  if (entry_size > kPagedPageBody) {
    // Left out; the next key is still compared with the last admitted one.
    ++skipped_;
    return false;
  }
  if (leaf_.must_flush_before(entry_size)) VELK_TRY(flush_leaf());
  VELK_TRY(leaf_.admit(key));
  return true;
}

StorageResult<bool> PagedIndexBuilder::push_inline_value(std::string_view key, std::string_view value) {
  if (paged_index_kind_is_external(kind_))
    return std::unexpected(invariant("external paged index received an inline value"));
  if (value.size() > 65535) {
    // Cannot be stored inline and can never fit a page either.
    VELK_TRY(leaf_.check_order(key));
    ++skipped_;
    return false;
  }
  if (!VELK_TRY(push(key, uint64_t{key.size()} + value.size() + 4))) return false;
  std::string& b = leaf_.body();
  paged_le::put_u16(b, static_cast<uint16_t>(key.size()));
  b.append(key);
  paged_le::put_u16(b, static_cast<uint16_t>(value.size()));
  b.append(value);
  return true;
}

StorageResult<bool> PagedIndexBuilder::push_external_ref(std::string_view key, uint64_t length, uint32_t crc) {
  if (!paged_index_kind_is_external(kind_))
    return std::unexpected(invariant("inline paged index received an external value"));
  if (length > UINT32_MAX) return std::unexpected(invariant("paged-index value exceeds 4 GiB"));
  if (!VELK_TRY(push(key, uint64_t{key.size()} + 18))) return false;
  std::string& b = leaf_.body();
  paged_le::put_u16(b, static_cast<uint16_t>(key.size()));
  b.append(key);
  paged_le::put_u64(b, values_len_);
  paged_le::put_u32(b, static_cast<uint32_t>(length));
  paged_le::put_u32(b, crc);
  if (values_len_ > UINT64_MAX - length) return std::unexpected(invariant("paged-index value region exceeds u64"));
  return true;
}

StorageResult<bool> PagedIndexBuilder::push_external_value(std::string_view key, std::string_view value) {
  if (!VELK_TRY(push_external_ref(key, value.size(), checksum::crc32(bytes_of(value))))) return false;
  // Small values (postings, records) collect into 64 KiB writes.
  if (value.size() >= kValueWriteBytes) {
    VELK_TRY(drain_values());
    VELK_TRY(value_spool_.write_all(value));
  } else {
    value_buffer_.append(value);
    if (value_buffer_.size() >= kValueWriteBytes) VELK_TRY(drain_values());
  }
  values_len_ += value.size();
  return true;
}

StorageResult<void> PagedIndexBuilder::drain_values() {
  if (value_buffer_.empty()) return {};
  VELK_TRY(value_spool_.write_all(value_buffer_));
  value_buffer_.clear();
  return {};
}

StorageResult<bool> PagedIndexBuilder::push_external_stream(std::string_view key, int fd, uint64_t length,
                                                            uint32_t crc) {
  if (!VELK_TRY(push_external_ref(key, length, crc))) return false;
  VELK_TRY(drain_values());
  VELK_TRY(value_spool_.ensure_created());
  const uint64_t copied = VELK_TRY(value_spool_.copy_from(fd));
  if (copied != length) return std::unexpected(invariant("paged-index external scratch length changed"));
  values_len_ += length;
  return true;
}

bool PagedIndexBuilder::separators_fit() const {
  uint64_t longest = scratch_longest_;
  uint64_t leaves = leaf_page_count_;
  if (!leaf_.leaf_empty()) {
    ++leaves;
    if (leaf_.last_key()) longest = std::max<uint64_t>(longest, leaf_.last_key()->size());
  }
  return leaves < 2 || 2 * (longest + 6) <= kPagedPageBody;
}

// ---- pages ----

StorageResult<uint32_t> PagedIndexBuilder::append_page(std::string_view page) {
  if (page.size() != kPagedPageSize)
    return std::unexpected(invariant("spooled paged-index received a non-page-sized block"));
  if (!page_spool_.created()) {
    VELK_TRY(page_spool_.write_all(std::string(kPagedHeaderSize, '\0')));
    page_spool_len_ = kPagedHeaderSize;
  }
  if (page_spool_len_ < kPagedHeaderSize) return std::unexpected(invariant("spooled paged-index header is missing"));
  if (page_spool_len_ - kPagedHeaderSize > 0xFFFFFFFFFFFull)
    return std::unexpected(invariant("paged-index page count exceeds u32"));
  const uint32_t number = static_cast<uint32_t>((page_spool_len_ - kPagedHeaderSize) / kPagedPageSize);
  if (page_spool_len_ > UINT64_MAX - kPagedPageSize) return std::unexpected(invariant("paged-index page bytes exceed u64"));
  page_buffer_.append(page);
  page_spool_len_ += kPagedPageSize;
  if (page_buffer_.size() >= write_batch_bytes_) VELK_TRY(drain_pages());
  return number;
}

StorageResult<void> PagedIndexBuilder::drain_pages() {
  if (page_buffer_.empty()) return {};
  VELK_TRY(page_spool_.write_all(page_buffer_));
  page_buffer_.clear();
  return {};
}

StorageResult<void> PagedIndexBuilder::drain_separators() {
  if (separator_buffer_.empty()) return {};
  VELK_TRY(scratch_.write_all(separator_buffer_));
  separator_buffer_.clear();
  return {};
}

SpoolFile& PagedIndexBuilder::separator_scratch() {
  // What a test damages is then what the finish reads.
  (void)drain_separators();
  return scratch_;
}

StorageResult<void> PagedIndexBuilder::flush_leaf() {
  if (leaf_.leaf_empty()) return {};
  if (leaf_page_count_ == UINT32_MAX) return std::unexpected(invariant("paged-index leaf count exceeds u32"));
  std::string page = VELK_TRY(leaf_.take_page(leaf_page_count_ + 1));
  const uint32_t number = VELK_TRY(append_page(page));
  if (number != leaf_page_count_)
    return std::unexpected(invariant("spooled paged-index leaf page ids are not contiguous"));
  if (!leaf_.last_key()) return std::unexpected(invariant("non-empty leaf has no maximum key"));
  VELK_TRY(append_separator_record(separator_buffer_, *leaf_.last_key(), number));
  if (separator_buffer_.size() >= write_batch_bytes_) VELK_TRY(drain_separators());
  if (scratch_records_ == UINT64_MAX) return std::unexpected(invariant("paged-index separator count exceeds u64"));
  ++scratch_records_;
  scratch_longest_ = std::max<uint64_t>(scratch_longest_, leaf_.last_key()->size());
  ++leaf_page_count_;
  return {};
}

StorageResult<void> verify_value_spool(SpoolFile& spool, uint64_t values_len) {
  if (!spool.created()) return {};
  if (VELK_TRY(spool.file_size()) != values_len)
    return std::unexpected(invariant("paged-index value spool length changed while building sidecar"));
  VELK_TRY(spool.sync());
  VELK_TRY(spool.rewind());
  return {};
}

StorageResult<void> PagedIndexBuilder::verify_value_spool() {
  VELK_TRY(drain_values());
  return velk::verify_value_spool(value_spool_, values_len_);
}

// ---- finish ----

namespace {

// One internal level being written: pages to the page spool, one separator
// per page to the next level's scratch.
struct LevelWriter {
  PagedIndexBuilder& builder;
  SpoolFile next;
  uint64_t next_records = 0;
  uint64_t next_longest = 0;
  std::string body;
  uint32_t entries = 0;

  StorageResult<void> flush(const std::optional<std::string>& greatest) {
    if (!greatest) return std::unexpected(invariant("internal page has no maximum key"));
    std::string page = VELK_TRY(PagedIndexPage::encode(true, kPagedInternalPage, entries, kPagedNoLeaf, body));
    const uint32_t number = VELK_TRY(builder.append_page(page));
    VELK_TRY(write_separator_record(next, *greatest, number));
    if (next_records == UINT64_MAX) return std::unexpected(invariant("paged-index separator count exceeds u64"));
    ++next_records;
    next_longest = std::max<uint64_t>(next_longest, greatest->size());
    body.clear();
    entries = 0;
    return {};
  }
};

}  // namespace

StorageResult<PagedIndexSpooled> PagedIndexBuilder::finish_spooled() && {
  VELK_TRY(flush_leaf());
  VELK_TRY(drain_pages());
  VELK_TRY(drain_separators());

  // The last leaf ends the chain.
  if (leaf_page_count_ == 0) {
    std::string empty = VELK_TRY(PagedIndexPage::encode(true, kPagedLeafPage, 0, kPagedNoLeaf, {}));
    const uint32_t number = VELK_TRY(append_page(empty));
    VELK_TRY(drain_pages());
    VELK_TRY(write_separator_record(scratch_, {}, number));
    ++scratch_records_;
    leaf_page_count_ = 1;
  } else {
    if (!page_spool_.created()) return std::unexpected(invariant("spooled paged-index has no page file"));
    const uint64_t at = kPagedHeaderSize + uint64_t{leaf_page_count_ - 1} * kPagedPageSize;
    std::string page(kPagedPageSize, '\0');
    VELK_TRY(page_spool_.read_at(at, std::span(reinterpret_cast<uint8_t*>(page.data()), page.size())));
    paged_le::set_u32(page, 8, kPagedNoLeaf);
    PagedIndexPage::restamp(page, true);
    VELK_TRY(page_spool_.write_at(at, page));
  }

  if (!scratch_.created()) return std::unexpected(invariant("spooled paged-index has no leaf separators"));
  SpoolFile current = std::move(scratch_);
  uint64_t n = scratch_records_, m = scratch_longest_;
  while (n >= 2) {
    if (m > UINT64_MAX - 6) return std::unexpected(invariant("paged-index separator size exceeds usize"));
    if ((m + 6) > kPagedPageBody / 2) return std::unexpected(invariant("paged-index separator fanout is below two"));
    VELK_TRY(current.rewind());
    SpoolReadBuffer input;
    LevelWriter level{*this, SpoolFile(), 0, 0, {}, 0};
    std::optional<std::string> prev;
    for (uint64_t i = 0; i < n; ++i) {
      auto [key, child] = VELK_TRY(read_separator_record(current, input));
      if (prev && compare_index_keys(*prev, key) >= 0)
        return std::unexpected(invariant("paged-index separator run is not strictly ascending"));
      if (key.size() > 65535) return std::unexpected(invariant("paged-index separator too long"));
      if (key.size() > kPagedPageBody - 6) return std::unexpected(invariant("paged-index separator does not fit in one page"));
      if (level.entries > 0 && level.body.size() + key.size() + 6 > kPagedPageBody) VELK_TRY(level.flush(prev));
      paged_le::put_u16(level.body, static_cast<uint16_t>(key.size()));
      level.body.append(key);
      paged_le::put_u32(level.body, child);
      if (level.entries == UINT32_MAX) return std::unexpected(invariant("paged-index internal entry count overflow"));
      ++level.entries;
      prev = std::move(key);
    }
    VELK_TRY(level.flush(prev));
    VELK_TRY(expect_scratch_end(current, input));
    if (level.next_records >= n) return std::unexpected(invariant("paged-index separator fanout is below two"));
    VELK_TRY(level.next.sync());
    current = std::move(level.next);
    n = level.next_records;
    m = level.next_longest;
  }

  VELK_TRY(drain_pages());
  if (n != 1) return std::unexpected(invariant("paged-index root separator run must contain one record"));
  VELK_TRY(current.rewind());
  SpoolReadBuffer input;
  const uint32_t root = VELK_TRY(read_separator_record(current, input)).second;
  VELK_TRY(expect_scratch_end(current, input));
  current = SpoolFile();

  const uint64_t L = page_spool_len_;
  if (L < kPagedHeaderSize) return std::unexpected(invariant("spooled paged-index page region is truncated"));
  if (L == kPagedHeaderSize || (L - kPagedHeaderSize) % kPagedPageSize != 0)
    return std::unexpected(invariant("spooled paged-index page region is not page aligned"));
  if (L - kPagedHeaderSize > 0xFFFFFFFF000ull) return std::unexpected(invariant("paged-index page count exceeds u32"));
  PagedIndexHeader header;
  header.entry_count = leaf_.entry_count();
  header.values_offset = L;
  header.root_page = root;
  header.page_count = static_cast<uint32_t>((L - kPagedHeaderSize) / kPagedPageSize);
  header.leaf_page_count = leaf_page_count_;
  header.kind = kind_;
  header.is_v2 = true;
  if (!page_spool_.created()) return std::unexpected(invariant("spooled paged-index has no page file"));
  VELK_TRY(page_spool_.write_at(0, header.encode()));
  if (VELK_TRY(page_spool_.file_size()) != L)
    return std::unexpected(invariant("paged-index page spool length changed during finalisation"));
  VELK_TRY(page_spool_.sync());
  VELK_TRY(page_spool_.rewind());
  VELK_TRY(verify_value_spool());
  if (L > UINT64_MAX - values_len_) return std::unexpected(invariant("paged sidecar size exceeds u64"));

  PagedIndexSpooled out;
  if (value_spool_.created()) out.value_spool = std::move(value_spool_);
  out.value_len = values_len_;
  out.page_spool = std::move(page_spool_);
  out.page_len = L;
  out.total_size = L + values_len_;
  out.entry_count = leaf_.entry_count();
  out.skipped_entries = skipped_;
  return out;
}

SpooledObject PagedIndexSpooled::into_object() && {
  SpooledObject obj;
  obj.files.push_back(std::move(page_spool));
  if (value_spool) obj.files.push_back(std::move(*value_spool));
  obj.length = total_size;
  return obj;
}

}  // namespace velk
