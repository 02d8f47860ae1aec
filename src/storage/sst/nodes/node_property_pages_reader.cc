#include "storage/sst/nodes/node_property_pages_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/profile.h"
#include "storage/zstd_context.h"

namespace velk {

namespace {

constexpr size_t kBatchPages = 16;
constexpr uint64_t kMinObjectBytes = NodePropertyPages::kHeaderBytes + NodePropertyPages::kFooterBytes;

std::unexpected<StorageError> corrupted(std::string_view m) { return std::unexpected(node_property_pages_error(m)); }
std::unexpected<StorageError> precondition(std::string m) { return std::unexpected(StorageError::precondition(m)); }

std::span<const uint8_t> bytes_of(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

template <class U>
U le(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return v;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string uuid_text(const NodeIdBytes& b) { return NodeId(b).to_string(); }

// Decodes one stored zstd page, never producing more than `decoded + 1` bytes.
StorageResult<std::vector<uint8_t>> unzstd(std::span<const uint8_t> in, uint64_t decoded, uint64_t page_target) {
  ZSTD_DCtx* ctx = zstd_context::thread_decompressor();
  if (!ctx) return corrupted("node property zstd page init failed: out of memory");
  const uint64_t cap = decoded + 1;
  std::vector<uint8_t> out(static_cast<size_t>(std::min(decoded, page_target)));
  size_t filled = 0;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t pending = 1;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() >= cap) break;  // one byte past the decoded length: too long
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, std::max<uint64_t>(out.size() * 2, 4096))));
    }
    ZSTD_outBuffer ob{out.data() + filled, out.size() - filled, 0};
    pending = ZSTD_decompressStream(ctx, &ob, &ib);
    if (ZSTD_isError(pending)) return std::unexpected(node_property_pages_zstd_error(ZSTD_getErrorName(pending)));
    filled += ob.pos;
    if (ib.pos == ib.size && (pending == 0 || ob.pos == 0)) break;
  }
  if (filled <= decoded && pending != 0) return std::unexpected(node_property_pages_zstd_error("incomplete frame"));
  if (filled != decoded) return corrupted(fmt::format("node property page decoded to {} bytes, expected {}", filled, decoded));
  out.resize(filled);
  return out;
}

}  // namespace

StorageResult<uint64_t> node_property_pages_error_catalog_range_overflow(std::optional<uint64_t> sum) {
  if (!sum) return corrupted("node property catalog range overflows");
  return *sum;
}

StorageResult<NodePropertyPageIndexEntry> node_property_pages_expect_indexed_page(
    const std::optional<NodePropertyPageIndexEntry>& entry) {
  if (!entry) return corrupted("node property catalog has no indexed page");
  return *entry;
}

StorageError node_property_pages_zstd_error(std::string_view error) {
  return node_property_pages_error(fmt::format("node property zstd page decode failed: {}", error));
}

const NodePropertySlot* NodePropertyProjectedRow::get(std::string_view name) const {
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != properties.end() && it->first == name ? &it->second : nullptr;
}

// ---- open ----

StorageResult<std::shared_ptr<const NodePropertyPagesReader>> NodePropertyPagesReader::open(
    std::shared_ptr<RangeSource> source, const NodePropertyLimits& limits,
    std::optional<NodeIdBytes> expected_parent) {
  const uint64_t size = source->object_size();
  if (size < kMinObjectBytes)
    return corrupted(fmt::format("node property object has {} bytes, below {}", size, kMinObjectBytes));
  const Bytes head = VELK_TRY(source->read_range(0, NodePropertyPages::kHeaderBytes));
  const auto header = VELK_TRY(NodePropertyPages::decode_header(bytes_of(head)));
  if (expected_parent && header.parent_sst_id != *expected_parent)
    return corrupted(fmt::format("node property UUID {} does not match expected {}", uuid_text(header.parent_sst_id),
                                 uuid_text(*expected_parent)));
  VELK_TRY(NodePropertyPages::check_sections(header, size, limits));
  const Bytes foot = VELK_TRY(source->read_range(header.footer_offset, size));
  const auto footer = VELK_TRY(NodePropertyPages::decode_footer(bytes_of(foot)));
  std::span<const uint8_t, 192> header_bytes(bytes_of(head).data(), 192);
  VELK_TRY(NodePropertyPages::check_footer_binding(footer, header, header_bytes, header.header_crc, size));
  uint64_t catalog_end = 0;
  const bool overflow = __builtin_add_overflow(header.catalog_offset, header.catalog_length, &catalog_end);
  catalog_end = VELK_TRY(node_property_pages_error_catalog_range_overflow(
      overflow ? std::nullopt : std::optional<uint64_t>(catalog_end)));
  Bytes catalog;
  if (header.catalog_length > 0) catalog = VELK_TRY(source->read_range(header.catalog_offset, catalog_end));
  if (checksum::crc32(bytes_of(catalog)) != header.catalog_crc ||
      checksum::xxh3_64(bytes_of(catalog)) != header.catalog_xxh3)
    return corrupted("node property catalog checksum mismatch");
  auto entries = VELK_TRY(NodePropertyPages::decode_catalog(bytes_of(catalog), header, limits.max_name_bytes));
  std::shared_ptr<NodePropertyPagesReader> r(new NodePropertyPagesReader());
  r->source_ = std::move(source);
  r->limits_ = limits;
  r->header_ = header;
  r->footer_ = footer;
  r->catalog_ = std::move(entries);
  return std::shared_ptr<const NodePropertyPagesReader>(std::move(r));
}

// ---- page index and payload ----

StorageResult<std::vector<NodePropertyPageIndexEntry>> NodePropertyPagesReader::read_page_index(
    const NodePropertyCatalogEntry& e) const {
  const uint64_t n = uint64_t{e.page_count} * NodePropertyPageIndexEntry::kBytes;
  if (n > limits_.max_index_query_bytes)
    return precondition(fmt::format("property '{}' needs {} page-index bytes, above VELKDB_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES={}",
                                    e.name, n, limits_.max_index_query_bytes));
  uint64_t rel_end, start, end;
  if (__builtin_add_overflow(e.index_offset, n, &rel_end)) return corrupted("node property page-index range overflows");
  if (rel_end > header_.index_length) return corrupted("node property page-index range exceeds index section");
  if (__builtin_add_overflow(header_.index_offset, e.index_offset, &start))
    return corrupted("node property absolute index offset overflows");
  end = start + n;  // within the index section, so no overflow
  const Bytes raw = VELK_TRY(source_->read_range(start, end));
  const auto b = bytes_of(raw);
  if (b.size() != n || checksum::crc32(b) != e.index_crc || checksum::xxh3_64(b) != e.index_xxh3)
    return corrupted(fmt::format("node property page index for '{}' failed checksum", e.name));
  std::vector<NodePropertyPageIndexEntry> out;
  out.reserve(e.page_count);
  uint64_t rows = 0;
  for (uint64_t k = 0; k < e.page_count; ++k) {
    auto entry = VELK_TRY(NodePropertyPageIndexEntry::decode(b.subspan(k * 100, 100)));
    VELK_TRY(NodePropertyPages::check_page_entry(entry, e.property_ordinal, k, out.empty() ? nullptr : &out.back(),
                                                 header_.payload_length, limits_.max_page_bytes));
    if (__builtin_add_overflow(rows, uint64_t{entry.row_count}, &rows))
      return corrupted("node property indexed row count exceeds u64");
    out.push_back(entry);
  }
  if (rows != e.cell_count)
    return corrupted(fmt::format("node property '{}' index has {} rows, catalog says {}", e.name, rows, e.cell_count));
  const auto first = VELK_TRY(node_property_pages_expect_indexed_page(
      out.empty() ? std::nullopt : std::optional<NodePropertyPageIndexEntry>(out.front())));
  const auto& last = out.back();
  if (first.first_node_id != e.min_node_id || last.last_node_id != e.max_node_id ||
      first.first_ordinal != e.min_ordinal || last.last_ordinal != e.max_ordinal)
    return corrupted(fmt::format("node property '{}' catalog range disagrees with its pages", e.name));
  return out;
}

StorageResult<std::vector<Bytes>> NodePropertyPagesReader::read_payload_pages(
    std::span<const NodePropertyPageIndexEntry> entries) const {
  std::vector<ByteRange> ranges;
  ranges.reserve(entries.size());
  for (const auto& e : entries) {
    uint64_t start, end;
    if (__builtin_add_overflow(header_.payload_offset, e.page_offset, &start))
      return corrupted("node property absolute payload offset overflows");
    if (__builtin_add_overflow(start, e.stored_length, &end)) return corrupted("node property payload range overflows");
    ranges.push_back({start, end});
  }
  return source_->read_ranges(ranges);
}

// ---- page verification ----

struct NodePropertyPagesReader::Row {
  NodeIdBytes node_id;
  uint64_t ordinal;
  uint8_t state;
  std::span<const uint8_t> value;
};

template <class Retain, class Apply>
StorageResult<uint64_t> NodePropertyPagesReader::verify_page(const NodePropertyPageIndexEntry& p, const Bytes& stored,
                                                             const Retain& retain, const Apply& apply) const {
  const auto b = bytes_of(stored);
  if (b.size() != p.stored_length || checksum::crc32(b) != p.page_crc ||
      node_property_page_checksum(b, header_.parent_sst_id, p.property_ordinal, p.page_ordinal) != p.page_xxh3)
    return corrupted("node property payload page checksum mismatch");
  std::vector<uint8_t> inflated;
  std::span<const uint8_t> page;
  if (p.codec == 0) {
    page = b;
  } else if (p.codec == 1) {
    inflated = VELK_TRY(unzstd(b, p.decoded_length, limits_.page_target_bytes));
    page = inflated;
  } else {
    return corrupted("node property page codec is unknown");
  }
  if (page.size() < NodePropertyPages::kPageHeaderBytes || page.size() != p.decoded_length ||
      std::memcmp(page.data(), NodePropertyPages::kPageMagic.data(), 8) != 0 || le<uint32_t>(page.data() + 12) != 0)
    return corrupted("node property decoded page header is invalid");
  if (le<uint32_t>(page.data() + 8) != p.row_count)
    return corrupted("node property decoded page row count disagrees with index");
  uint64_t c = NodePropertyPages::kPageHeaderBytes;
  uint64_t decoded_rows = 0;
  // Counted for the tests that check a read parses only what it asked for.
  const bool counted = profile::dump_enabled();
  std::optional<Row> first, prev;
  for (uint32_t i = 0; i < p.row_count; ++i) {
    if (c > UINT64_MAX - 32) return corrupted("node property page row cursor overflows");
    if (page.size() - c < 32) return corrupted("node property page row is truncated");
    const uint8_t* h = page.data() + c;
    Row row;
    std::memcpy(row.node_id.data(), h, 16);
    row.ordinal = le<uint64_t>(h + 16);
    row.state = h[24];
    if (row.state > 1 || h[25] || h[26] || h[27]) return corrupted("node property page row flags are invalid");
    const uint32_t len = le<uint32_t>(h + 28);
    if (len > limits_.max_value_bytes || (row.state == 0 && len != 0))
      return corrupted("node property page row value length/state is invalid");
    if (page.size() - c - 32 < len) return corrupted("node property page value is truncated");
    row.value = page.subspan(static_cast<size_t>(c + 32), len);
    if (prev && !(prev->ordinal < row.ordinal && prev->node_id < row.node_id))
      return corrupted("node property page rows are not strictly sorted");
    if (retain(row.node_id)) {
      std::optional<Value> v;
      if (row.state == 1) {
        v = VELK_TRY(NodePropertyPages::decode_value(row.value, limits_));
        if (counted) profile::record("NodePropertyPages::decoded_value", 0);
      }
      VELK_TRY(apply(row, std::move(v)));
      ++decoded_rows;
    }
    if (!first) first = row;
    prev = row;
    c += 32 + uint64_t{len};
  }
  if (c != page.size() || !first || first->node_id != p.first_node_id || first->ordinal != p.first_ordinal ||
      prev->node_id != p.last_node_id || prev->ordinal != p.last_ordinal)
    return corrupted("node property page boundary or trailing-byte mismatch");
  return decoded_rows;
}

StorageResult<std::shared_ptr<NodePropertyDecodedPage>> NodePropertyPagesReader::decode_whole_page(
    const NodePropertyPageIndexEntry& p, const Bytes& stored, NodePropertyReadStats& stats) const {
  ++stats.pages;
  if (__builtin_add_overflow(stats.page_bytes, p.stored_length, &stats.page_bytes))
    return std::unexpected(StorageError::invariant("node property probe bytes exceed u64"));
  auto page = std::make_shared<NodePropertyDecodedPage>();
  page->reserve(p.row_count);
  VELK_TRY(verify_page(p, stored, [](const NodeIdBytes&) { return true; },
                       [&](const Row& row, std::optional<Value> v) -> StorageResult<void> {
                         page->push(row.node_id, row.ordinal, std::move(v));
                         return {};
                       }));
  return page;
}

template <class Each>
StorageResult<void> NodePropertyPagesReader::fetch_pages(const std::vector<NodePropertyPageIndexEntry>& pages,
                                                         const Each& each) const {
  size_t at = 0;
  while (at < pages.size()) {
    // A batch: up to 16 pages, and beyond its first at most a page ceiling of stored bytes.
    size_t end = at + 1;
    uint64_t bytes = pages[at].stored_length;
    while (end < pages.size() && end - at < kBatchPages &&
           sat_add(bytes, pages[end].stored_length) <= limits_.max_page_bytes) {
      bytes = sat_add(bytes, pages[end].stored_length);
      ++end;
    }
    std::span<const NodePropertyPageIndexEntry> batch(pages.data() + at, end - at);
    const auto fetched = VELK_TRY(read_payload_pages(batch));
    for (size_t i = 0; i < batch.size(); ++i) VELK_TRY(each(batch[i], fetched[i]));
    at = end;
  }
  return {};
}

template <class Retain, class Apply>
StorageResult<void> NodePropertyPagesReader::read_pages(const std::vector<NodePropertyPageIndexEntry>& pages,
                                                        bool count_probe, NodePropertyReadStats& stats,
                                                        const Retain& retain, const Apply& apply) const {
  return fetch_pages(pages, [&](const NodePropertyPageIndexEntry& p, const Bytes& stored) -> StorageResult<void> {
    if (count_probe) {
      ++stats.pages;
      if (__builtin_add_overflow(stats.page_bytes, p.stored_length, &stats.page_bytes))
        return std::unexpected(StorageError::invariant("node property probe bytes exceed u64"));
    }
    const uint64_t rows = VELK_TRY(verify_page(p, stored, retain, apply));
    if (!count_probe) {
      if (rows != p.row_count) return corrupted("node property projection scrub did not decode every row");
      if (stats.pages == UINT64_MAX) return corrupted("node property scrub page count overflows");
      ++stats.pages;
      if (__builtin_add_overflow(stats.page_bytes, p.stored_length, &stats.page_bytes))
        return corrupted("node property scrub bytes overflow");
    }
    return {};
  });
}

template <class Retain, class Apply>
StorageResult<void> NodePropertyPagesReader::read_stored_pages(const std::vector<NodePropertyPageIndexEntry>& pages,
                                                               const NodePropertyPageStore& store,
                                                               NodePropertyReadStats& stats, const Retain& retain,
                                                               const Apply& apply) const {
  std::vector<std::shared_ptr<const NodePropertyDecodedPage>> decoded(pages.size());
  std::vector<NodePropertyPageIndexEntry> missing;
  std::vector<size_t> slots;
  // A page kept without ids (checked against its table by ordinal) cannot
  // be matched by id: it is decoded again here but stays as kept.
  std::vector<uint8_t> keep;
  for (size_t i = 0; i < pages.size(); ++i) {
    decoded[i] = store.find(pages[i]);
    if (!decoded[i] || decoded[i]->size() != pages[i].row_count || !decoded[i]->has_ids()) {
      keep.push_back(!decoded[i] || decoded[i]->has_ids());
      decoded[i].reset();
      missing.push_back(pages[i]);
      slots.push_back(i);
    }
  }
  // Pages not held are checked and decoded whole, since the store serves
  // later reads of any of their rows.
  size_t next = 0;
  VELK_TRY(fetch_pages(missing, [&](const NodePropertyPageIndexEntry& p, const Bytes& stored) -> StorageResult<void> {
    auto page = VELK_TRY(decode_whole_page(p, stored, stats));
    page->seal();
    std::shared_ptr<const NodePropertyDecodedPage> shared = std::move(page);
    if (keep[next]) store.keep(p, shared);
    decoded[slots[next++]] = std::move(shared);
    return {};
  }));
  for (const auto& page : decoded) {
    for (size_t i = 0; i < page->size(); ++i) {
      if (!retain(page->node_id(i))) continue;
      std::optional<Value> value = page->value(i);
      const Row row{page->node_id(i), page->ordinal(i), static_cast<uint8_t>(value ? 1 : 0), {}};
      VELK_TRY(apply(row, std::move(value)));
    }
  }
  return {};
}

uint64_t node_property_value_heap_bytes(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Str: return v.as_str()->capacity() > 15 ? v.as_str()->capacity() + 1 : 0;
    case Value::Kind::Bytes: return v.as_bytes()->capacity();
    case Value::Kind::Vec: return v.as_vec()->capacity() * sizeof(float);
    case Value::Kind::VecI8: return v.as_vec_i8()->codes.capacity();
    case Value::Kind::List: {
      uint64_t n = v.as_list()->capacity() * sizeof(Value);
      for (const Value& e : *v.as_list()) n = sat_add(n, node_property_value_heap_bytes(e));
      return n;
    }
    case Value::Kind::Map: {
      uint64_t n = v.as_map()->size() * sizeof(PropertyMap::Entry);
      for (const auto& [name, e] : *v.as_map())
        n = sat_add(sat_add(n, name.capacity() + 1), node_property_value_heap_bytes(e));
      return n;
    }
    default: return 0;
  }
}

// ---- decoded pages ----

std::optional<Value> NodePropertyDecodedPage::value(size_t i) const {
  switch (form_) {
    case Form::Nulls: return std::nullopt;
    case Form::Ints:
      if (null_at(i)) return std::nullopt;
      return Value::i64(ints_[i]);
    case Form::Texts: {
      if (null_at(i)) return std::nullopt;
      const uint32_t start = i == 0 ? 0 : text_ends_[i - 1];
      return Value::str(std::string(text_.data() + start, text_ends_[i] - start));
    }
    case Form::Values: return values_[i];
  }
  return std::nullopt;
}

size_t NodePropertyDecodedPage::first_at_or_after(uint64_t o) const {
  if (consecutive_) return o <= first_ordinal_ ? 0 : static_cast<size_t>(std::min<uint64_t>(o - first_ordinal_, cells_));
  return static_cast<size_t>(std::lower_bound(ordinals_.begin(), ordinals_.end(), o) - ordinals_.begin());
}

void NodePropertyDecodedPage::drop_ids() {
  ids_ = {};
  ids_dropped_ = true;
}

void NodePropertyDecodedPage::reserve(size_t cells) {
  ids_.reserve(cells);
  ordinals_.reserve(cells);
}

// The cells so far become Values: the page holds a kind its plain forms
// cannot.
void NodePropertyDecodedPage::take_values() {
  values_.reserve(ids_.capacity());
  for (size_t i = 0; i < cells_; ++i) values_.push_back(value(i));
  form_ = Form::Values;
  nulls_ = {};
  ints_ = {};
  text_ends_ = {};
  text_ = {};
}

void NodePropertyDecodedPage::push(const NodeIdBytes& node_id, uint64_t ordinal, std::optional<Value> value) {
  const size_t at = ids_.size();
  if (value) {
    const bool is_int = value->as_i64() != nullptr;
    const bool is_text = value->as_str() && text_.size() + value->as_str()->size() <= UINT32_MAX;
    if (form_ == Form::Nulls) {
      // The first value picks the form; the nulls before it get their slots.
      if (is_int) {
        form_ = Form::Ints;
        ints_.reserve(ids_.capacity());
        ints_.resize(at);
      } else if (is_text) {
        form_ = Form::Texts;
        text_ends_.reserve(ids_.capacity());
        text_ends_.resize(at);
      } else {
        form_ = Form::Values;
        values_.reserve(ids_.capacity());
        values_.resize(at);
      }
      if (form_ != Form::Values && at > 0) nulls_.assign(at, true);
    } else if ((form_ == Form::Ints && !is_int) || (form_ == Form::Texts && !is_text)) {
      take_values();
    }
  }
  ids_.push_back(node_id);
  ordinals_.push_back(ordinal);
  ++cells_;
  switch (form_) {
    case Form::Nulls: return;
    case Form::Ints: ints_.push_back(value ? *value->as_i64() : 0); break;
    case Form::Texts:
      if (value) text_ += *value->as_str();
      text_ends_.push_back(static_cast<uint32_t>(text_.size()));
      break;
    case Form::Values: values_.push_back(std::move(value)); return;
  }
  if (!value) {
    nulls_.resize(at + 1);
    nulls_[at] = true;
  } else if (!nulls_.empty()) {
    nulls_.push_back(false);
  }
}

void NodePropertyDecodedPage::seal() {
  ids_.shrink_to_fit();
  bool consecutive = !consecutive_ && !ordinals_.empty();
  for (size_t i = 1; consecutive && i < ordinals_.size(); ++i) {
    consecutive = ordinals_[i - 1] != UINT64_MAX && ordinals_[i] == ordinals_[i - 1] + 1;
  }
  if (consecutive) {
    first_ordinal_ = ordinals_.front();
    consecutive_ = true;
    ordinals_ = {};
  }
  ordinals_.shrink_to_fit();
  ints_.shrink_to_fit();
  text_ends_.shrink_to_fit();
  text_.shrink_to_fit();
  values_.shrink_to_fit();
  uint64_t n = sizeof(NodePropertyDecodedPage) + ids_.capacity() * sizeof(NodeIdBytes) +
               ordinals_.capacity() * sizeof(uint64_t) + nulls_.capacity() / 8 + ints_.capacity() * sizeof(int64_t) +
               text_ends_.capacity() * sizeof(uint32_t) + (text_.capacity() > 15 ? text_.capacity() + 1 : 0) +
               values_.capacity() * sizeof(std::optional<Value>);
  for (const auto& v : values_) {
    if (v) n = sat_add(n, node_property_value_heap_bytes(*v));
  }
  charge_ = n;
}

// ---- reads ----

StorageResult<void> NodePropertyPagesReader::check_names(std::span<const std::string> names) const {
  if (names.size() > limits_.max_properties)
    return precondition(fmt::format("node property projection has {} names, above {}", names.size(), limits_.max_properties));
  for (const auto& n : names)
    if (n.empty() || n.size() > limits_.max_name_bytes)
      return precondition(fmt::format("node property projection name has invalid {}-byte length", n.size()));
  return {};
}

StorageResult<std::vector<NodePropertyCatalogEntry>::const_iterator> NodePropertyPagesReader::find(
    std::string_view name) const {
  auto it = std::lower_bound(catalog_.begin(), catalog_.end(), name,
                             [](const NodePropertyCatalogEntry& e, std::string_view n) { return e.name < n; });
  return it != catalog_.end() && it->name == name ? it : catalog_.end();
}

StorageResult<NodePropertyProjection> NodePropertyPagesReader::read_projected(
    std::span<const NodeId> ids, std::span<const std::string> names, const NodePropertyPageStore* store) const {
  if (ids.size() > limits_.max_query_rows)
    return precondition(fmt::format("node property batch has {} rows, above VELKDB_NODE_PROPERTY_MAX_QUERY_ROWS={}",
                                    ids.size(), limits_.max_query_rows));
  VELK_TRY(check_names(names));
  const uint64_t reads0 = source_->range_reads(), bytes0 = source_->range_read_bytes();
  std::vector<std::string> projected(names.begin(), names.end());
  std::sort(projected.begin(), projected.end());
  projected.erase(std::unique(projected.begin(), projected.end()), projected.end());

  NodePropertyProjection out;
  if (ids.empty()) return out;
  out.rows.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    out.rows[i].node_id = ids[i];
    out.rows[i].properties.reserve(projected.size());
    for (const auto& n : projected) out.rows[i].properties.emplace_back(n, NodePropertySlot::missing());
  }
  if (projected.empty()) return out;

  // (id, position) sorted: the position map and the requested-id set in one.
  // A table's rows come ascending already.
  std::vector<std::pair<NodeIdBytes, size_t>> wanted(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) wanted[i] = {ids[i].bytes(), i};
  if (!std::is_sorted(wanted.begin(), wanted.end())) std::sort(wanted.begin(), wanted.end());
  auto first_at_or_after = [&](const NodeIdBytes& id) {
    return std::lower_bound(wanted.begin(), wanted.end(), id, [](const auto& w, const NodeIdBytes& x) { return w.first < x; });
  };
  // A page's rows ascend, so the search for each row starts where the last
  // one ended; a row behind it (the next page or property) searches afresh.
  size_t cursor = 0;
  auto seek = [&](const NodeIdBytes& id) {
    const auto before = [](const auto& w, const NodeIdBytes& x) { return w.first < x; };
    if (cursor > 0 && !(wanted[cursor - 1].first < id)) {
      cursor = std::lower_bound(wanted.begin(), wanted.end(), id, before) - wanted.begin();
    } else {
      // A few steps forward, then a search of the rest.
      for (int step = 0; cursor < wanted.size() && wanted[cursor].first < id; ++step, ++cursor) {
        if (step == 8) {
          cursor = std::lower_bound(wanted.begin() + cursor, wanted.end(), id, before) - wanted.begin();
          break;
        }
      }
    }
    return wanted.begin() + cursor;
  };
  auto retain = [&](const NodeIdBytes& id) {
    auto it = seek(id);
    return it != wanted.end() && it->first == id;
  };

  for (size_t slot = 0; slot < projected.size(); ++slot) {
    auto entry = VELK_TRY(find(projected[slot]));
    if (entry == catalog_.end()) continue;
    auto index = VELK_TRY(read_page_index(*entry));
    std::vector<NodePropertyPageIndexEntry> selected;
    for (const auto& p : index) {
      auto it = first_at_or_after(p.first_node_id);
      if (it != wanted.end() && it->first <= p.last_node_id) selected.push_back(p);
    }
    if (selected.empty()) continue;
    auto apply = [&](const Row& row, std::optional<Value> value) -> StorageResult<void> {
      auto it = seek(row.node_id);
      if (it == wanted.end() || it->first != row.node_id)
        return std::unexpected(StorageError::invariant("node property page returned an unrequested NodeId"));
      for (; it != wanted.end() && it->first == row.node_id; ++it) {
        auto& r = out.rows[it->second];
        if (!r.ordinal) r.ordinal = row.ordinal;
        else if (*r.ordinal != row.ordinal) return corrupted("node property ordinal differs across projected properties");
        if (slot >= r.properties.size())
          return std::unexpected(StorageError::invariant("node property projection slot disappeared"));
        auto& s = r.properties[slot].second;
        if (s.kind != NodePropertySlot::Kind::Missing)
          return corrupted("node property page contains duplicate NodeId/property rows");
        // A duplicated requested id takes a copy; the last takes the value.
        const bool last = std::next(it) == wanted.end() || std::next(it)->first != row.node_id;
        s = !value ? NodePropertySlot::null() : last ? NodePropertySlot::of(std::move(*value)) : NodePropertySlot::of(*value);
      }
      return {};
    };
    if (store) {
      VELK_TRY(read_stored_pages(selected, *store, out.stats, retain, apply));
    } else {
      VELK_TRY(read_pages(selected, true, out.stats, retain, apply));
    }
  }
  out.stats.range_reads = source_->range_reads() - reads0;
  out.stats.range_read_bytes = source_->range_read_bytes() - bytes0;
  return out;
}

struct NodePropertyPageClaims::Slot {
  std::mutex mu;
  std::condition_variable settled_cv;
  bool settled = false;
  bool disagrees = false;
  std::weak_ptr<const NodePropertyDecodedPage> page;
};

namespace {
std::pair<uint32_t, uint32_t> claim_key(const NodePropertyPageIndexEntry& p) {
  return {p.property_ordinal, p.page_ordinal};
}
}  // namespace

std::pair<std::shared_ptr<NodePropertyPageClaims::Slot>, bool> NodePropertyPageClaims::claim(
    const NodePropertyPageIndexEntry& page) const {
  std::lock_guard g(mu_);
  auto [it, fresh] = slots_.try_emplace(claim_key(page));
  if (fresh) it->second = std::make_shared<Slot>();
  return {it->second, fresh};
}

void NodePropertyPageClaims::settle(Slot& slot, std::shared_ptr<const NodePropertyDecodedPage> page) const {
  {
    std::lock_guard g(slot.mu);
    slot.settled = true;
    slot.disagrees = page == nullptr;
    slot.page = page;
  }
  slot.settled_cv.notify_all();
}

void NodePropertyPageClaims::give_up(const NodePropertyPageIndexEntry& page, Slot& slot) const {
  {
    std::lock_guard g(mu_);
    auto it = slots_.find(claim_key(page));
    if (it != slots_.end() && it->second.get() == &slot) slots_.erase(it);
  }
  {
    std::lock_guard g(slot.mu);
    slot.settled = true;
  }
  slot.settled_cv.notify_all();
}

std::shared_ptr<const NodePropertyDecodedPage> NodePropertyPageClaims::wait(Slot& slot, bool& disagrees) const {
  std::unique_lock g(slot.mu);
  slot.settled_cv.wait(g, [&] { return slot.settled; });
  disagrees = slot.disagrees;
  return slot.page.lock();
}

StorageResult<std::optional<NodePropertyRowCells>> NodePropertyPagesReader::read_rows(
    uint64_t first_ordinal, uint64_t rows, std::span<const std::string> names, const NodePropertyPageStore& store,
    const NodePropertyRowIds& table, const NodePropertyPageClaims* claims) const {
  using Out = std::optional<NodePropertyRowCells>;
  NodePropertyRowCells out;
  if (!VELK_TRY(read_rows_into(first_ordinal, rows, names, store, table, claims, out))) return Out();
  return Out(std::move(out));
}

StorageResult<bool> NodePropertyPagesReader::read_rows_into(uint64_t first_ordinal, uint64_t rows,
                                                            std::span<const std::string> names,
                                                            const NodePropertyPageStore& store,
                                                            const NodePropertyRowIds& table,
                                                            const NodePropertyPageClaims* claims,
                                                            NodePropertyRowCells& out) const {
  if (rows > limits_.max_query_rows)
    return precondition(fmt::format("node property batch has {} rows, above VELKDB_NODE_PROPERTY_MAX_QUERY_ROWS={}",
                                    rows, limits_.max_query_rows));
  VELK_TRY(check_names(names));
  const uint64_t reads0 = source_->range_reads(), bytes0 = source_->range_read_bytes();
  out.stats = {};
  out.names.assign(names.begin(), names.end());
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  uint64_t last = 0;
  if (rows == 0 || out.names.empty()) {
    out.slots.clear();
    return true;
  }
  if (__builtin_add_overflow(first_ordinal, rows - 1, &last))
    return std::unexpected(StorageError::invariant("node property ordinal exceeds u64"));
  out.slots.assign(static_cast<size_t>(rows) * out.names.size(), NodePropertySlot::missing());
  for (size_t slot = 0; slot < out.names.size(); ++slot) {
    auto entry = VELK_TRY(find(out.names[slot]));
    if (entry == catalog_.end()) continue;
    const auto index = VELK_TRY(read_page_index(*entry));
    // Pages ascend by ordinal: those overlapping the rows are one run.
    auto from = std::lower_bound(index.begin(), index.end(), first_ordinal,
                                 [](const NodePropertyPageIndexEntry& p, uint64_t o) { return p.last_ordinal < o; });
    std::vector<NodePropertyPageIndexEntry> selected;
    for (auto it = from; it != index.end() && it->first_ordinal <= last; ++it) selected.push_back(*it);
    std::vector<std::shared_ptr<const NodePropertyDecodedPage>> decoded(selected.size());
    std::vector<NodePropertyPageIndexEntry> missing;
    std::vector<size_t> at;
    for (size_t i = 0; i < selected.size(); ++i) {
      decoded[i] = store.find(selected[i]);
      // A page kept with its ids was never checked against the table.
      if (!decoded[i] || decoded[i]->size() != selected[i].row_count || decoded[i]->has_ids()) {
        decoded[i].reset();
        missing.push_back(selected[i]);
        at.push_back(i);
      }
    }
    // Missing pages this read decodes: those it claimed, then those whose
    // claimer gave them up or whose page no store kept.
    std::vector<NodePropertyPageIndexEntry> mine;
    std::vector<size_t> mine_at;
    std::vector<std::shared_ptr<NodePropertyPageClaims::Slot>> mine_slots;
    std::vector<std::pair<size_t, std::shared_ptr<NodePropertyPageClaims::Slot>>> theirs;
    for (size_t k = 0; k < missing.size(); ++k) {
      std::shared_ptr<NodePropertyPageClaims::Slot> slot;
      if (claims) {
        auto [claimed, is_mine] = claims->claim(missing[k]);
        if (!is_mine) {
          theirs.emplace_back(at[k], std::move(claimed));
          continue;
        }
        slot = std::move(claimed);
      }
      mine.push_back(missing[k]);
      mine_at.push_back(at[k]);
      mine_slots.push_back(std::move(slot));
    }
    bool disagrees = false;
    size_t next = 0;
    // Claims not settled when the fetch ends (a failed read, a page found
    // disagreeing first) are given up, so that no slice waits on them.
    struct GiveUp {
      const NodePropertyPageClaims* claims;
      const std::vector<NodePropertyPageIndexEntry>& pages;
      std::vector<std::shared_ptr<NodePropertyPageClaims::Slot>>& slots;
      const size_t& settled;
      ~GiveUp() {
        for (size_t k = settled; claims && k < slots.size(); ++k) {
          if (slots[k]) claims->give_up(pages[k], *slots[k]);
        }
      }
    };
    auto decode_mine = [&]() -> StorageResult<void> {
      const GiveUp guard{claims, mine, mine_slots, next};
      return fetch_pages(mine, [&](const NodePropertyPageIndexEntry& p, const Bytes& stored) -> StorageResult<void> {
        if (disagrees) return {};
        auto page = VELK_TRY(decode_whole_page(p, stored, out.stats));
        if (!VELK_TRY(table.agree(*page))) {
          disagrees = true;
          if (claims && mine_slots[next]) claims->settle(*mine_slots[next], nullptr);
          ++next;
          return {};
        }
        page->drop_ids();
        page->seal();
        std::shared_ptr<const NodePropertyDecodedPage> shared = std::move(page);
        store.keep(p, shared);
        if (claims && mine_slots[next]) claims->settle(*mine_slots[next], shared);
        decoded[mine_at[next++]] = std::move(shared);
        return {};
      });
    };
    VELK_TRY(decode_mine());
    if (!disagrees && !theirs.empty()) {
      mine.clear();
      mine_at.clear();
      mine_slots.clear();
      next = 0;
      for (auto& [i, slot] : theirs) {
        bool theirs_disagree = false;
        decoded[i] = claims->wait(*slot, theirs_disagree);
        if (theirs_disagree) {
          disagrees = true;
          break;
        }
        if (!decoded[i]) {
          mine.push_back(selected[i]);
          mine_at.push_back(i);
          mine_slots.emplace_back();
        }
      }
      if (!disagrees) VELK_TRY(decode_mine());
    }
    if (disagrees) return false;
    for (const auto& page : decoded) {
      for (size_t i = page->first_at_or_after(first_ordinal); i < page->size(); ++i) {
        const uint64_t o = page->ordinal(i);
        if (o > last) break;
        std::optional<Value> value = page->value(i);
        out.at(static_cast<size_t>(o - first_ordinal), slot) =
            value ? NodePropertySlot::of(std::move(*value)) : NodePropertySlot::null();
      }
    }
  }
  out.stats.range_reads = source_->range_reads() - reads0;
  out.stats.range_read_bytes = source_->range_read_bytes() - bytes0;
  return true;
}

StorageResult<std::vector<std::shared_ptr<const NodePropertyDecodedPage>>> NodePropertyPagesReader::read_decoded_pages(
    const std::string& name, const NodePropertyPageStore* store) const {
  std::vector<std::shared_ptr<const NodePropertyDecodedPage>> decoded;
  VELK_TRY(visit_decoded_pages(name, store, true,
                               [&](size_t position, std::shared_ptr<const NodePropertyDecodedPage> page) -> StorageResult<bool> {
                                 if (decoded.size() <= position) decoded.resize(position + 1);
                                 decoded[position] = std::move(page);
                                 return true;
                               }));
  return decoded;
}

StorageResult<bool> NodePropertyPagesReader::visit_decoded_pages(const std::string& name,
                                                                 const NodePropertyPageStore* store, bool keep_fetched,
                                                                 const DecodedPageVisitor& each) const {
  VELK_TRY(check_names(std::span<const std::string>(&name, 1)));
  auto entry = VELK_TRY(find(name));
  if (entry == catalog_.end()) return true;
  const auto index = VELK_TRY(read_page_index(*entry));
  std::vector<NodePropertyPageIndexEntry> missing;
  std::vector<size_t> slots;
  for (size_t i = 0; i < index.size(); ++i) {
    std::shared_ptr<const NodePropertyDecodedPage> held;
    if (store) held = store->find(index[i]);
    if (held && held->size() == index[i].row_count && held->has_ids()) {
      if (!VELK_TRY(each(i, std::move(held)))) return false;
    } else {
      missing.push_back(index[i]);
      slots.push_back(i);
    }
  }
  size_t next = 0;
  bool stopped = false;
  VELK_TRY(fetch_pages(missing, [&](const NodePropertyPageIndexEntry& p, const Bytes& stored) -> StorageResult<void> {
    if (stopped) return {};
    auto page = std::make_shared<NodePropertyDecodedPage>();
    page->reserve(p.row_count);
    const uint64_t rows = VELK_TRY(verify_page(p, stored, [](const NodeIdBytes&) { return true; },
                                               [&](const Row& row, std::optional<Value> v) -> StorageResult<void> {
                                                 page->push(row.node_id, row.ordinal, std::move(v));
                                                 return {};
                                               }));
    if (rows != p.row_count) return corrupted("node property page did not decode every row");
    page->seal();
    std::shared_ptr<const NodePropertyDecodedPage> shared = std::move(page);
    if (store && keep_fetched && !store->find(p)) store->keep(p, shared);
    stopped = !VELK_TRY(each(slots[next++], std::move(shared)));
    return {};
  }));
  return !stopped;
}

StorageResult<NodePropertyReadStats> NodePropertyPagesReader::read_for_search(std::span<const std::string> names) const {
  VELK_TRY(check_names(names));
  NodePropertyReadStats stats;
  const uint64_t reads0 = source_->range_reads(), bytes0 = source_->range_read_bytes();
  std::vector<std::string> projected(names.begin(), names.end());
  std::sort(projected.begin(), projected.end());
  projected.erase(std::unique(projected.begin(), projected.end()), projected.end());
  for (const auto& name : projected) {
    auto entry = VELK_TRY(find(name));
    if (entry == catalog_.end()) continue;
    auto index = VELK_TRY(read_page_index(*entry));
    VELK_TRY(read_pages(index, false, stats, [](const NodeIdBytes&) { return true; },
                        [](const Row&, std::optional<Value>) -> StorageResult<void> { return {}; }));
  }
  stats.range_reads = source_->range_reads() - reads0;
  stats.range_read_bytes = source_->range_read_bytes() - bytes0;
  return stats;
}

}  // namespace velk
