#include "storage/sst/nodes/node_property_pages_writer.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/env.h"
#include "core/pmap/seeded_hash.h"

namespace velk {

namespace {

constexpr size_t kCopyBytes = 65536;
constexpr size_t kZstdOutBytes = 32768;
// The first properties met each keep their cut pages in a spool of their
// own, which becomes a part of the payload as it is: only pages past these
// are copied into the payload at finish. Few, as each holds a descriptor
// until the object is uploaded.
constexpr size_t kOwnPageSpools = 8;

SpoolStream spool() {
  return SpoolStream(
      SpoolStream::Messages{"node property spool exceeds u64", "node property spool length {} != file length {}"});
}

std::unexpected<StorageError> precondition(std::string m) { return std::unexpected(StorageError::precondition(m)); }
std::unexpected<StorageError> invariant(std::string m) { return std::unexpected(StorageError::invariant(m)); }
std::unexpected<StorageError> corrupted(std::string_view m) { return std::unexpected(node_property_pages_error(m)); }

template <class U>
void put(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::span<const uint8_t> as_span(const std::vector<uint8_t>& v, size_t n) { return {v.data(), n}; }

// Every page, stored or compressed, begins with these 16 bytes.
std::array<uint8_t, 16> page_head(uint32_t row_count) {
  std::array<uint8_t, 16> head{};
  std::memcpy(head.data(), NodePropertyPages::kPageMagic.data(), 8);
  put<uint32_t>(head.data() + 8, row_count);
  return head;
}

struct ZstdCtx {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~ZstdCtx() { ZSTD_freeCCtx(ctx); }
};

}  // namespace

SpooledObject NodePropertyPagesOutput::into_spooled_object() && {
  SpooledObject obj;
  for (auto& p : parts) obj.files.push_back(std::move(p.file));
  obj.length = object_length;
  parts.clear();
  return obj;
}

StorageResult<std::string> NodePropertyPagesOutput::into_bytes() && {
  std::string all;
  all.reserve(static_cast<size_t>(object_length));
  for (auto& part : parts) {
    const size_t at = all.size();
    all.resize(at + static_cast<size_t>(part.length));
    VELK_TRY(spool_read_exact(part.file.fd(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(all.data() + at), part.length)));
  }
  parts.clear();
  return all;
}

struct NodePropertyPagesWriter::State {
  NodePropertyLimits limits;
  NodeIdBytes parent{};
  SpoolStream values = spool();
  NodePropertyCellSort sort;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  std::optional<NodeIdBytes> last_id;
  std::optional<uint64_t> last_ordinal;
  bool failed = false;

  // ---- finish-time state ----
  SpoolStream catalog = spool(), index = spool(), payload = spool();
  uint32_t catalog_crc = 0, index_crc = 0, payload_crc = 0;
  checksum::Xxh3Hasher catalog_xxh, index_xxh, payload_xxh;
  uint32_t total_pages = 0;
  uint32_t property_count = 0;
  std::vector<uint8_t> copy;
  // A window of the value spool: cells of one property arrive in node order,
  // so neighbouring values are usually read from one window.
  std::vector<uint8_t> window;
  uint64_t window_at = 0;
  size_t window_len = 0;
  std::unique_ptr<ZstdCtx> zstd;
  std::vector<uint8_t> zout;

  struct Page {
    SpoolStream rows = spool();
    SpoolStream packed = spool();
    uint64_t raw_len = 0;
    uint32_t row_count = 0;
    NodeIdBytes first_id{}, last_id{};
    uint64_t first_ordinal = 0, last_ordinal = 0;
  } page;

  struct Property {
    uint32_t ordinal = 0;
    std::string name;
    uint64_t index_offset = 0;
    uint32_t page_count = 0;
    uint64_t cell_count = 0;
    std::optional<NodeIdBytes> min_id, max_id;
    uint64_t min_ordinal = UINT64_MAX, max_ordinal = 0;
    uint32_t index_crc = 0;
    checksum::Xxh3Hasher index_xxh;
  };
  std::optional<Property> prop;

  // ---- the road that cuts pages as rows arrive ----
  bool sorted_road = false;
  // A page already compressed: its stored bytes lie in `stored` at `at`.
  struct CutPage {
    uint64_t at = 0;
    uint64_t stored_len = 0;
    uint64_t decoded_len = 0;
    uint32_t row_count = 0;
    uint8_t codec = 0;
    NodeIdBytes first_id{}, last_id{};
    uint64_t first_ordinal = 0, last_ordinal = 0;
  };
  // A property's cells arrive in node order, so its pages can be cut as they
  // fill; only their place in the payload waits for the last name.
  struct OpenProperty {
    std::string name;
    // The open page's rows: the parts moved to `spilled` first, then `rows`.
    std::vector<uint8_t> rows;
    std::vector<std::pair<uint64_t, uint64_t>> spilled;  // (offset, length) in `spill`
    uint64_t raw_len = 0;
    uint32_t row_count = 0;
    NodeIdBytes first_id{}, last_id{};
    uint64_t first_ordinal = 0, last_ordinal = 0;
    std::vector<CutPage> pages;
    uint64_t cell_count = 0;
    std::optional<NodeIdBytes> min_id, max_id;
    uint64_t min_ordinal = UINT64_MAX, max_ordinal = 0;
    // The first failure among its cells; reported when the property is
    // reached in name order, as a build in name order meets it.
    std::optional<StorageError> error;
    // Its cut pages one after another, when it has a spool of its own;
    // else they lie in `stored`.
    std::optional<SpoolStream> own;
  };
  std::vector<OpenProperty> open_props;
  std::unordered_map<std::string, uint32_t, pmap::SeededHash, std::equal_to<>> prop_slot;
  // Slot of the property at each position of the previous row's map: rows
  // mostly list the same names.
  std::vector<uint32_t> slot_hint;
  SpoolStream spill = spool(), stored = spool();
  // VELKDB_NODE_PAGES_COPY_PAYLOAD=1: every cut page lies in `stored` and is
  // copied into the payload at finish.
  bool copy_payload = false;
  // VELKDB_NODE_PAGES_VALUE_CRC=1: each value's CRC is taken as it is
  // written into an open page, though nothing reads it.
  bool value_crcs = false;
  // The payload's parts before `payload`, in order, and their bytes.
  std::vector<NodePropertyPagesPart> payload_parts;
  uint64_t payload_before = 0;
  uint64_t payload_len() const { return payload_before + payload.len(); }
  // Ends the payload written so far as a part of its own, when it holds any.
  StorageResult<void> close_payload_part();
  // Bytes of open pages held in memory, bounded by the sort memory, and
  // their peak.
  uint64_t open_bytes = 0, open_peak = 0;
  uint64_t value_bytes = 0;
  std::vector<uint8_t> packed;

  explicit State(const NodePropertyLimits& l) : limits(l), sort(l.sort_memory_bytes) {}

  StorageResult<void> push(const NodeIdBytes& id, uint64_t ordinal, const PropertyMap& props);
  StorageResult<NodePropertyPagesOutput> finish();
  StorageResult<NodePropertyPagesOutput> assemble(uint64_t value_spool_bytes, uint64_t peak_sort_bytes);
  StorageResult<void> record_page(NodePropertyPageIndexEntry& e, uint32_t page_crc, checksum::Xxh3Hasher& page_xxh);
  checksum::Xxh3Hasher page_hasher(uint32_t property_ordinal, uint32_t page_ordinal) const;

  StorageResult<void> push_sorted(const NodeIdBytes& id, uint64_t ordinal, const PropertyMap& props,
                                  const std::vector<uint64_t>& sizes);
  StorageResult<void> push_open(const NodeIdBytes& id, uint64_t ordinal, const PropertyMap& props,
                                const std::vector<uint64_t>& sizes);
  uint32_t slot_of(const std::string& name, size_t position);
  StorageResult<void> add_open_cell(OpenProperty& p, const NodeIdBytes& id, uint64_t ordinal, const Value& value,
                                    uint64_t size);
  StorageResult<void> cut_page(OpenProperty& p);
  StorageResult<void> spill_open_pages();
  StorageResult<NodePropertyPagesOutput> finish_open();
  StorageResult<uint64_t> compress_open_page(OpenProperty& p, uint64_t decoded_len);
  StorageResult<void> for_each_piece(OpenProperty& p,
                                     const std::function<StorageResult<bool>(std::span<const uint8_t>, bool)>& feed);
  StorageResult<void> add_cell(const NodePropertyCell& c);
  StorageResult<void> append_value(const NodePropertyCell& c);
  StorageResult<void> flush_page();
  StorageResult<void> close_property();
  StorageResult<uint64_t> compress_page(uint64_t decoded_len);
  // The thread's context, reset for one page's frame of `decoded_len` bytes.
  StorageResult<ZSTD_CCtx*> start_page_frame(uint64_t decoded_len);
  // Compresses one piece of the page; `sink` keeps each output chunk and
  // answers the frame's length so far. False once the frame is no smaller
  // than the page, which is then stored as it is.
  StorageResult<bool> feed_frame(ZSTD_CCtx* ctx, std::span<const uint8_t> in, bool last, uint64_t decoded_len,
                                 const std::function<StorageResult<uint64_t>(std::span<const uint8_t>)>& sink);
  StorageResult<void> copy_out(SpoolStream& from, uint64_t len, const std::function<void(std::span<const uint8_t>)>& feed);
};

StorageResult<void> NodePropertyPagesWriter::State::push(const NodeIdBytes& id, uint64_t ordinal,
                                                         const PropertyMap& props) {
  if (last_id && !(*last_id < id)) return precondition("node property rows must be strictly NodeId-sorted");
  if (last_ordinal && !(*last_ordinal < ordinal)) return precondition("node property ordinals must be strictly ascending");
  if (cell_count > UINT64_MAX - props.size()) return invariant("node property cell count exceeds u64");
  if (node_count == UINT64_MAX) return invariant("node property node count exceeds u64");
  // Every refusal comes before anything is written, so a refused row leaves
  // no trace in the spools or the sort.
  std::vector<uint64_t> sizes;
  sizes.reserve(props.size());
  const uint64_t half_budget = sort.budget() / 2;
  for (const auto& [name, value] : props) {
    if (name.empty() || name.size() > limits.max_name_bytes)
      return precondition(fmt::format("node property name requires {} bytes; allowed range is 1..={}", name.size(),
                                      limits.max_name_bytes));
    uint64_t size = 0;
    if (!value.is_null()) {
      uint64_t elements = 0;
      size = VELK_TRY(NodePropertyPages::measure_value(value, 0, elements, limits));
    }
    const uint64_t retained = name.size() + 96;
    if (retained > half_budget)
      return precondition(fmt::format(
          "one node property cell requires {} retained sort bytes; the two-way merge needs twice that within "
          "VELKDB_NODE_PROPERTY_SORT_MEMORY_BYTES={}",
          retained, limits.sort_memory_bytes));
    sizes.push_back(size);
  }
  if (!sorted_road) {
    VELK_TRY(push_open(id, ordinal, props, sizes));
  } else {
    VELK_TRY(push_sorted(id, ordinal, props, sizes));
  }
  cell_count += props.size();
  ++node_count;
  last_id = id;
  last_ordinal = ordinal;
  return {};
}

StorageResult<void> NodePropertyPagesWriter::State::push_sorted(const NodeIdBytes& id, uint64_t ordinal,
                                                                const PropertyMap& props,
                                                                const std::vector<uint64_t>& sizes) {
  size_t k = 0;
  for (const auto& [name, value] : props) {
    NodePropertyCell c;
    c.name = name;
    c.node_id = id;
    c.ordinal = ordinal;
    c.value_offset = values.len();
    if (!value.is_null()) {
      const uint64_t offset = values.len();
      ChecksumWriter w([this](std::span<const uint8_t> b) { return values.write_all(b); });
      VELK_TRY(NodePropertyPages::write_value(value, w));
      if (w.bytes_written() != sizes[k])
        return invariant(fmt::format("streamed node property Value wrote {} bytes, measured {}", w.bytes_written(), sizes[k]));
      uint64_t end;
      if (__builtin_add_overflow(offset, sizes[k], &end)) return invariant("node property value extent exceeds u64");
      if (values.len() != end) return invariant("node property value spool position disagrees with its extent");
      c.state = 1;
      c.value_length = static_cast<uint32_t>(sizes[k]);
      c.value_crc = w.crc();
    }
    VELK_TRY(sort.push(std::move(c)));
    ++k;
  }
  return {};
}

StorageResult<void> NodePropertyPagesWriter::State::copy_out(
    SpoolStream& from, uint64_t len, const std::function<void(std::span<const uint8_t>)>& feed) {
  VELK_TRY(from.rewind());
  while (len > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, kCopyBytes));
    VELK_TRY(from.read_exact(std::span<uint8_t>(copy.data(), n)));
    feed(as_span(copy, n));
    len -= n;
  }
  return {};
}

StorageResult<ZSTD_CCtx*> NodePropertyPagesWriter::State::start_page_frame(uint64_t decoded_len) {
  if (!zstd) {
    zstd = std::make_unique<ZstdCtx>();
    if (!zstd->ctx) return invariant("node property page zstd init failed: out of memory");
    zout.resize(kZstdOutBytes);
  }
  ZSTD_CCtx* ctx = zstd->ctx;
  ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  size_t rc = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(ctx, decoded_len);
  if (ZSTD_isError(rc)) return invariant(fmt::format("node property page zstd init failed: {}", ZSTD_getErrorName(rc)));
  return ctx;
}

StorageResult<bool> NodePropertyPagesWriter::State::feed_frame(
    ZSTD_CCtx* ctx, std::span<const uint8_t> in, bool last, uint64_t decoded_len,
    const std::function<StorageResult<uint64_t>(std::span<const uint8_t>)>& sink) {
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    ZSTD_outBuffer ob{zout.data(), zout.size(), 0};
    const size_t left = ZSTD_compressStream2(ctx, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left))
      return invariant(fmt::format("node property page zstd finish failed: {}", ZSTD_getErrorName(left)));
    if (VELK_TRY(sink(std::span<const uint8_t>(zout.data(), ob.pos))) >= decoded_len) return false;
    if (last ? left == 0 : ib.pos == ib.size) return true;
  }
}

StorageResult<uint64_t> NodePropertyPagesWriter::State::compress_page(uint64_t decoded_len) {
  ZSTD_CCtx* ctx = VELK_TRY(start_page_frame(decoded_len));
  VELK_TRY(page.packed.truncate());
  auto sink = [&](std::span<const uint8_t> out) -> StorageResult<uint64_t> {
    VELK_TRY(page.packed.write_all(out));
    return page.packed.len();
  };
  const auto head = page_head(page.row_count);
  bool going = VELK_TRY(feed_frame(ctx, head, page.raw_len == 0, decoded_len, sink));
  VELK_TRY(page.rows.rewind());
  uint64_t left = page.raw_len;
  while (going && left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyBytes));
    VELK_TRY(page.rows.read_exact(std::span<uint8_t>(copy.data(), n)));
    left -= n;
    going = VELK_TRY(feed_frame(ctx, as_span(copy, n), left == 0, decoded_len, sink));
  }
  return going ? page.packed.len() : decoded_len;
}

StorageResult<void> NodePropertyPagesWriter::State::flush_page() {
  if (page.row_count == 0) return {};
  auto& p = *prop;
  uint64_t decoded_len;
  if (__builtin_add_overflow(page.raw_len, uint64_t{16}, &decoded_len))
    return invariant("node property decoded page length exceeds u64");
  if (decoded_len > limits.max_page_bytes)
    return precondition(fmt::format("node property page requires {} decoded bytes, above VELKDB_NODE_PROPERTY_MAX_PAGE_BYTES={}",
                                    decoded_len, limits.max_page_bytes));
  if (page.rows.len() != page.raw_len) return invariant("node property decoded page accounting mismatch");
  const uint64_t packed_len = VELK_TRY(compress_page(decoded_len));
  const uint8_t codec = packed_len < decoded_len ? 1 : 0;
  const uint64_t stored_len = codec == 1 ? packed_len : decoded_len;
  if (stored_len == 0 || stored_len > limits.max_page_bytes)
    return precondition(fmt::format("node property encoded page requires {} bytes, above its {}-byte ceiling", stored_len,
                                    limits.max_page_bytes));
  if (p.page_count == UINT32_MAX) return invariant("node property page count exceeds u32");
  if (total_pages == UINT32_MAX) return invariant("total node property page count exceeds u32");

  NodePropertyPageIndexEntry e;
  e.property_ordinal = p.ordinal;
  e.page_ordinal = p.page_count;
  e.page_offset = payload_len();
  checksum::Xxh3Hasher page_xxh = page_hasher(e.property_ordinal, e.page_ordinal);
  uint32_t page_crc = 0;
  StorageResult<void> sink_status;
  auto feed = [&](std::span<const uint8_t> b) {
    page_crc = checksum::crc32_update(page_crc, b);
    page_xxh.update(b);
    payload_crc = checksum::crc32_update(payload_crc, b);
    payload_xxh.update(b);
    if (sink_status) sink_status = payload.write_all(b);
  };
  if (codec == 1) {
    VELK_TRY(copy_out(page.packed, packed_len, feed));
  } else {
    const auto head = page_head(page.row_count);
    feed(head);
    VELK_TRY(copy_out(page.rows, page.raw_len, feed));
  }
  VELK_TRY(std::move(sink_status));
  e.first_node_id = page.first_id;
  e.last_node_id = page.last_id;
  e.first_ordinal = page.first_ordinal;
  e.last_ordinal = page.last_ordinal;
  e.stored_length = stored_len;
  e.decoded_length = decoded_len;
  e.row_count = page.row_count;
  e.codec = codec;
  VELK_TRY(record_page(e, page_crc, page_xxh));
  VELK_TRY(page.rows.truncate());
  page.raw_len = 0;
  page.row_count = 0;
  return {};
}

// Page checksums bind the page to its object and place.
checksum::Xxh3Hasher NodePropertyPagesWriter::State::page_hasher(uint32_t property_ordinal, uint32_t page_ordinal) const {
  checksum::Xxh3Hasher h;
  uint8_t prefix[24];
  std::memcpy(prefix, parent.data(), 16);
  put(prefix + 16, property_ordinal);
  put(prefix + 20, page_ordinal);
  h.update(std::span<const uint8_t>(prefix, 24));
  return h;
}

// Enters a page whose stored bytes are in the payload into the index.
StorageResult<void> NodePropertyPagesWriter::State::record_page(NodePropertyPageIndexEntry& e, uint32_t page_crc,
                                                                checksum::Xxh3Hasher& page_xxh) {
  auto& p = *prop;
  e.page_crc = page_crc;
  e.page_xxh3 = page_xxh.digest();
  std::vector<uint8_t> entry;
  entry.reserve(NodePropertyPageIndexEntry::kBytes);
  e.encode(entry);
  p.index_crc = checksum::crc32_update(p.index_crc, entry);
  p.index_xxh.update(entry);
  index_crc = checksum::crc32_update(index_crc, entry);
  index_xxh.update(entry);
  VELK_TRY(index.write_all(entry));
  ++p.page_count;
  ++total_pages;
  return {};
}

StorageResult<void> NodePropertyPagesWriter::State::close_property() {
  VELK_TRY(flush_page());
  auto& p = *prop;
  if (p.cell_count == 0 || p.page_count == 0) return invariant("node property catalog cannot contain an empty property");
  uint64_t end;
  if (__builtin_add_overflow(p.index_offset, uint64_t{p.page_count} * 100, &end))
    return invariant("node property index span exceeds u64");
  if (end != index.len()) return invariant("node property catalog index span is not contiguous");
  if (!p.min_id) return invariant("node property has no minimum NodeId");
  if (!p.max_id) return invariant("node property has no maximum NodeId");
  if (p.name.size() >= 65536) return invariant("node property catalog name exceeds u16");
  NodePropertyCatalogEntry c;
  c.name = p.name;
  c.property_ordinal = p.ordinal;
  c.index_offset = p.index_offset;
  c.page_count = p.page_count;
  c.index_crc = p.index_crc;
  c.index_xxh3 = p.index_xxh.digest();
  c.cell_count = p.cell_count;
  c.min_node_id = *p.min_id;
  c.max_node_id = *p.max_id;
  c.min_ordinal = p.min_ordinal;
  c.max_ordinal = p.max_ordinal;
  std::vector<uint8_t> bytes;
  c.encode(bytes);
  uint64_t need;
  if (__builtin_add_overflow(catalog.len(), uint64_t{bytes.size()}, &need))
    return invariant("node property catalog length exceeds u64");
  if (need > limits.max_catalog_bytes)
    return precondition(fmt::format(
        "node property catalog requires at least {} bytes, above VELKDB_NODE_PROPERTY_MAX_CATALOG_BYTES={}", need,
        limits.max_catalog_bytes));
  catalog_crc = checksum::crc32_update(catalog_crc, bytes);
  catalog_xxh.update(bytes);
  VELK_TRY(catalog.write_all(bytes));
  prop.reset();
  return {};
}

StorageResult<void> NodePropertyPagesWriter::State::append_value(const NodePropertyCell& c) {
  uint64_t end;
  if (__builtin_add_overflow(c.value_offset, uint64_t{c.value_length}, &end))
    return corrupted("node property value extent end overflows");
  if (end > values.len()) return corrupted("node property value extent exceeds its canonical spool");
  if (!values.created()) return corrupted("node property canonical value spool disappeared");
  uint32_t crc = 0;
  uint64_t at = c.value_offset;
  uint64_t left = c.value_length;
  while (left > 0) {
    std::span<const uint8_t> piece;
    if (at >= window_at && at < window_at + window_len) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, window_at + window_len - at));
      piece = std::span<const uint8_t>(window.data() + (at - window_at), n);
    } else {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kCopyBytes, values.len() - at));
      VELK_TRY(values.read_at(at, std::span<uint8_t>(window.data(), n)));
      window_at = at;
      window_len = n;
      continue;
    }
    crc = checksum::crc32_update(crc, piece);
    VELK_TRY(page.rows.write_all(piece));
    at += piece.size();
    left -= piece.size();
  }
  if (crc != c.value_crc) return corrupted("node property canonical value extent CRC mismatch");
  return {};
}

StorageResult<void> NodePropertyPagesWriter::State::add_cell(const NodePropertyCell& c) {
  auto& p = *prop;
  uint64_t d;
  if (__builtin_add_overflow(page.raw_len, uint64_t{c.value_length} + 48, &d))
    return invariant("node property page length exceeds usize");
  if (page.row_count > 0 && d > limits.page_target_bytes) {
    VELK_TRY(flush_page());
    d = uint64_t{c.value_length} + 48;
  }
  if (d > limits.max_page_bytes)
    return precondition(fmt::format("one node property page requires {} bytes, above VELKDB_NODE_PROPERTY_MAX_PAGE_BYTES={}",
                                    d, limits.max_page_bytes));
  if (page.row_count == 0) {
    page.first_id = c.node_id;
    page.first_ordinal = c.ordinal;
  }
  page.last_id = c.node_id;
  page.last_ordinal = c.ordinal;
  uint8_t head[32] = {};
  std::memcpy(head, c.node_id.data(), 16);
  put(head + 16, c.ordinal);
  head[24] = c.state;
  put(head + 28, c.value_length);
  VELK_TRY(page.rows.write_all(std::span<const uint8_t>(head, 32)));
  if (c.state == 1) {
    if (c.value_length == 0) return corrupted("non-null value extent is invalid");
    VELK_TRY(append_value(c));
  } else if (c.value_length != 0 || c.value_crc != 0 || c.value_offset > values.len()) {
    return corrupted("Null value extent is invalid");
  }
  page.raw_len += 32 + uint64_t{c.value_length};
  if (page.row_count == UINT32_MAX) return invariant("node property page rows exceed u32");
  ++page.row_count;
  if (p.cell_count == UINT64_MAX) return invariant("node property entry count exceeds u64");
  ++p.cell_count;
  if (!p.min_id) p.min_id = c.node_id;
  p.max_id = c.node_id;
  p.min_ordinal = std::min(p.min_ordinal, c.ordinal);
  p.max_ordinal = std::max(p.max_ordinal, c.ordinal);
  return {};
}

StorageResult<NodePropertyPagesOutput> NodePropertyPagesWriter::State::finish() {
  if (!sorted_road) return finish_open();
  auto merge = VELK_TRY(sort.finish());
  VELK_TRY(values.ensure_created());
  copy.resize(kCopyBytes);
  window.resize(kCopyBytes);
  for (;;) {
    auto cell = VELK_TRY(merge.next());
    if (!cell) break;
    if (prop && prop->name != cell->name) VELK_TRY(close_property());
    if (!prop) {
      if (uint64_t{property_count} + 1 > limits.max_properties)
        return precondition(fmt::format("node property catalog exceeds VELKDB_NODE_PROPERTY_MAX_PROPERTIES={}",
                                        limits.max_properties));
      if (auto bad = utf8_error_text(cell->name)) return corrupted(fmt::format("sorted property is not UTF-8: {}", *bad));
      if (property_count == UINT32_MAX) return invariant("node property count exceeds u32");
      prop.emplace();
      prop->ordinal = property_count++;
      prop->name = cell->name;
      prop->index_offset = index.len();
    }
    VELK_TRY(add_cell(*cell));
  }
  if (prop) VELK_TRY(close_property());
  return assemble(values.len(), sort.peak_sort_bytes());
}

// Lays out the sections gathered so far and seals the object.
StorageResult<NodePropertyPagesOutput> NodePropertyPagesWriter::State::assemble(uint64_t value_spool_bytes,
                                                                                uint64_t peak_sort_bytes) {
  if (catalog.len() > limits.max_catalog_bytes)
    return precondition(fmt::format("node property catalog requires {} bytes, above VELKDB_NODE_PROPERTY_MAX_CATALOG_BYTES={}",
                                    catalog.len(), limits.max_catalog_bytes));

  NodePropertyPagesHeader h;
  h.parent_sst_id = parent;
  h.node_count = node_count;
  h.cell_count = cell_count;
  h.flags = 1;
  h.property_count = property_count;
  h.page_count = total_pages;
  h.catalog_offset = NodePropertyPages::kHeaderBytes;
  h.catalog_length = catalog.len();
  if (__builtin_add_overflow(h.catalog_offset, h.catalog_length, &h.index_offset))
    return invariant("node property index offset exceeds u64");
  h.index_length = index.len();
  if (__builtin_add_overflow(h.index_offset, h.index_length, &h.payload_offset))
    return invariant("node property payload offset exceeds u64");
  h.payload_length = payload_len();
  if (__builtin_add_overflow(h.payload_offset, h.payload_length, &h.footer_offset))
    return invariant("node property footer offset exceeds u64");
  h.footer_length = NodePropertyPages::kFooterBytes;
  uint64_t object_length;
  if (__builtin_add_overflow(h.footer_offset, h.footer_length, &object_length))
    return invariant("node property object length exceeds u64");
  h.catalog_crc = catalog_crc;
  h.index_crc = index_crc;
  h.payload_crc = payload_crc;
  h.catalog_xxh3 = catalog_xxh.digest();
  h.index_xxh3 = index_xxh.digest();
  h.payload_xxh3 = payload_xxh.digest();
  const auto header_bytes = h.encode();
  NodePropertyPagesFooter f;
  f.parent_sst_id = parent;
  f.header_crc = checksum::crc32(std::span<const uint8_t>(header_bytes.data(), 188));
  f.catalog_crc = catalog_crc;
  f.index_crc = index_crc;
  f.payload_crc = payload_crc;
  f.object_digest = NodePropertyPages::object_digest(header_bytes, h);
  f.object_length = object_length;
  f.property_count = property_count;
  f.page_count = total_pages;
  f.node_count = node_count;
  const auto footer_bytes = f.encode();
  SpoolStream header_spool = spool(), footer_spool = spool();
  VELK_TRY(header_spool.write_all(header_bytes));
  VELK_TRY(footer_spool.write_all(footer_bytes));

  NodePropertyPagesOutput out;
  out.value_spool_bytes = value_spool_bytes;
  for (SpoolStream* s : {&header_spool, &catalog, &index}) {
    const uint64_t len = s->len();
    out.parts.push_back({VELK_TRY(s->into_reader()), len});
  }
  for (NodePropertyPagesPart& part : payload_parts) out.parts.push_back(std::move(part));
  payload_parts.clear();
  // The payload's last part, empty as on the old road when it is the only one.
  if (out.parts.size() == 3 || payload.len() > 0) {
    const uint64_t len = payload.len();
    out.parts.push_back({VELK_TRY(payload.into_reader()), len});
  }
  {
    const uint64_t len = footer_spool.len();
    out.parts.push_back({VELK_TRY(footer_spool.into_reader()), len});
  }
  out.object_length = object_length;
  out.node_count = node_count;
  out.cell_count = cell_count;
  out.peak_sort_bytes = peak_sort_bytes;
  out.property_count = property_count;
  out.page_count = total_pages;
  out.parent_sst_id = parent;
  out.object_digest = f.object_digest;
  return out;
}

// ---- pages cut as rows arrive ----

uint32_t NodePropertyPagesWriter::State::slot_of(const std::string& name, size_t position) {
  if (position < slot_hint.size() && open_props[slot_hint[position]].name == name) return slot_hint[position];
  auto [at, fresh] = prop_slot.try_emplace(name, static_cast<uint32_t>(open_props.size()));
  if (fresh) {
    open_props.emplace_back();
    open_props.back().name = name;
    if (!copy_payload && open_props.size() <= kOwnPageSpools) open_props.back().own.emplace(spool());
  }
  if (position >= slot_hint.size()) slot_hint.resize(position + 1);
  slot_hint[position] = at->second;
  return at->second;
}

StorageResult<void> NodePropertyPagesWriter::State::push_open(const NodeIdBytes& id, uint64_t ordinal,
                                                              const PropertyMap& props,
                                                              const std::vector<uint64_t>& sizes) {
  size_t k = 0;
  for (const auto& [name, value] : props) {
    OpenProperty& p = open_props[slot_of(name, k)];
    value_bytes += sizes[k];
    if (!p.error) {
      auto added = add_open_cell(p, id, ordinal, value, sizes[k]);
      if (!added) {
        if (added.error().kind() != StorageError::Kind::Precondition) return added;
        // The build fails when it reaches this property; until then its
        // rows are of no use.
        p.error = std::move(added).error();
        open_bytes -= p.rows.capacity();
        std::vector<uint8_t>().swap(p.rows);
        p.spilled.clear();
        p.pages.clear();
      }
    }
    ++k;
  }
  return {};
}

StorageResult<void> NodePropertyPagesWriter::State::add_open_cell(OpenProperty& p, const NodeIdBytes& id,
                                                                  uint64_t ordinal, const Value& value, uint64_t size) {
  uint64_t d;
  if (__builtin_add_overflow(p.raw_len, size + 48, &d)) return invariant("node property page length exceeds usize");
  if (p.row_count > 0 && d > limits.page_target_bytes) {
    VELK_TRY(cut_page(p));
    d = size + 48;
  }
  if (d > limits.max_page_bytes)
    return precondition(fmt::format("one node property page requires {} bytes, above VELKDB_NODE_PROPERTY_MAX_PAGE_BYTES={}",
                                    d, limits.max_page_bytes));
  if (p.row_count == UINT32_MAX) return invariant("node property page rows exceed u32");
  if (p.cell_count == UINT64_MAX) return invariant("node property entry count exceeds u64");
  // Open pages stay within the budget: room is made before a page grows,
  // and a page grows at most to the target (a larger row, to its size).
  auto need = [&] { return p.rows.size() + 32 + static_cast<size_t>(size); };
  auto grown = [&] {
    return std::max(need(), std::min(std::max<size_t>(p.rows.capacity() * 2, 4096),
                                     static_cast<size_t>(limits.page_target_bytes)));
  };
  if (need() > p.rows.capacity()) {
    if (open_bytes + (grown() - p.rows.capacity()) > sort.budget()) VELK_TRY(spill_open_pages());
    if (need() > p.rows.capacity()) {
      const size_t before = p.rows.capacity();
      p.rows.reserve(grown());
      open_bytes += p.rows.capacity() - before;
      open_peak = std::max(open_peak, open_bytes);
    }
  }
  const size_t at = p.rows.size();
  p.rows.resize(at + 32);
  uint8_t* head = p.rows.data() + at;
  std::memset(head, 0, 32);
  std::memcpy(head, id.data(), 16);
  put(head + 16, ordinal);
  head[24] = value.is_null() ? 0 : 1;
  put(head + 28, static_cast<uint32_t>(size));
  if (!value.is_null()) {
    // A page cut as rows arrive keeps no value CRC.
    ChecksumWriter w(
        [&p](std::span<const uint8_t> b) -> StorageResult<void> {
          p.rows.insert(p.rows.end(), b.begin(), b.end());
          return {};
        },
        value_crcs);
    VELK_TRY(NodePropertyPages::write_value(value, w));
    if (w.bytes_written() != size)
      return invariant(fmt::format("streamed node property Value wrote {} bytes, measured {}", w.bytes_written(), size));
    if (size == 0) return corrupted("non-null value extent is invalid");
  }
  if (p.row_count == 0) {
    p.first_id = id;
    p.first_ordinal = ordinal;
  }
  p.last_id = id;
  p.last_ordinal = ordinal;
  p.raw_len += 32 + size;
  ++p.row_count;
  ++p.cell_count;
  if (!p.min_id) p.min_id = id;
  p.max_id = id;
  p.min_ordinal = std::min(p.min_ordinal, ordinal);
  p.max_ordinal = std::max(p.max_ordinal, ordinal);
  return {};
}

// Moves the largest open pages to the spill file until half the budget is
// free; their rows come back when the page is cut.
StorageResult<void> NodePropertyPagesWriter::State::spill_open_pages() {
  std::vector<uint32_t> order(open_props.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return open_props[a].rows.capacity() > open_props[b].rows.capacity(); });
  for (uint32_t slot : order) {
    if (open_bytes <= sort.budget() / 2) break;
    OpenProperty& p = open_props[slot];
    if (!p.rows.empty()) {
      p.spilled.emplace_back(spill.len(), p.rows.size());
      VELK_TRY(spill.write_all(p.rows));
    }
    open_bytes -= p.rows.capacity();
    std::vector<uint8_t>().swap(p.rows);
  }
  return {};
}

// The open page's rows in order, spilled parts first, in pieces of at most
// 64 KiB; `feed` gets each with whether it is the last, and stops the walk
// by returning false.
StorageResult<void> NodePropertyPagesWriter::State::for_each_piece(
    OpenProperty& p, const std::function<StorageResult<bool>(std::span<const uint8_t>, bool)>& feed) {
  if (copy.size() < kCopyBytes) copy.resize(kCopyBytes);
  uint64_t left = p.raw_len;
  for (const auto& [offset, length] : p.spilled) {
    for (uint64_t at = 0; at < length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - at, kCopyBytes));
      VELK_TRY(spill.read_at(offset + at, std::span<uint8_t>(copy.data(), n)));
      at += n;
      left -= n;
      if (!VELK_TRY(feed(std::span<const uint8_t>(copy.data(), n), left == 0))) return {};
    }
  }
  for (size_t at = 0; at < p.rows.size();) {
    const size_t n = std::min(p.rows.size() - at, kCopyBytes);
    left -= n;
    if (!VELK_TRY(feed(std::span<const uint8_t>(p.rows.data() + at, n), left == 0))) return {};
    at += n;
  }
  return {};
}

StorageResult<uint64_t> NodePropertyPagesWriter::State::compress_open_page(OpenProperty& p, uint64_t decoded_len) {
  ZSTD_CCtx* ctx = VELK_TRY(start_page_frame(decoded_len));
  packed.clear();
  // The frame does not depend on how the input is cut into pieces.
  bool gave_up = false;
  auto sink = [&](std::span<const uint8_t> out) -> StorageResult<uint64_t> {
    packed.insert(packed.end(), out.begin(), out.end());
    return packed.size();
  };
  auto feed = [&](std::span<const uint8_t> in, bool last) -> StorageResult<bool> {
    gave_up = !VELK_TRY(feed_frame(ctx, in, last, decoded_len, sink));
    return !gave_up;
  };
  const auto head = page_head(p.row_count);
  if (VELK_TRY(feed(head, p.raw_len == 0))) VELK_TRY(for_each_piece(p, feed));
  return gave_up ? decoded_len : packed.size();
}

StorageResult<void> NodePropertyPagesWriter::State::cut_page(OpenProperty& p) {
  if (p.row_count == 0) return {};
  uint64_t decoded_len;
  if (__builtin_add_overflow(p.raw_len, uint64_t{16}, &decoded_len))
    return invariant("node property decoded page length exceeds u64");
  if (decoded_len > limits.max_page_bytes)
    return precondition(fmt::format("node property page requires {} decoded bytes, above VELKDB_NODE_PROPERTY_MAX_PAGE_BYTES={}",
                                    decoded_len, limits.max_page_bytes));
  uint64_t held = p.rows.size();
  for (const auto& part : p.spilled) held += part.second;
  if (held != p.raw_len) return invariant("node property decoded page accounting mismatch");
  const uint64_t packed_len = VELK_TRY(compress_open_page(p, decoded_len));
  CutPage page;
  page.codec = packed_len < decoded_len ? 1 : 0;
  page.stored_len = page.codec == 1 ? packed_len : decoded_len;
  if (page.stored_len == 0 || page.stored_len > limits.max_page_bytes)
    return precondition(fmt::format("node property encoded page requires {} bytes, above its {}-byte ceiling",
                                    page.stored_len, limits.max_page_bytes));
  SpoolStream& to = p.own ? *p.own : stored;
  page.at = to.len();
  page.decoded_len = decoded_len;
  page.row_count = p.row_count;
  page.first_id = p.first_id;
  page.last_id = p.last_id;
  page.first_ordinal = p.first_ordinal;
  page.last_ordinal = p.last_ordinal;
  if (page.codec == 1) {
    VELK_TRY(to.write_all(std::span<const uint8_t>(packed.data(), packed_len)));
  } else {
    const auto head = page_head(p.row_count);
    VELK_TRY(to.write_all(head));
    VELK_TRY(for_each_piece(p, [&to](std::span<const uint8_t> piece, bool) -> StorageResult<bool> {
      VELK_TRY(to.write_all(piece));
      return true;
    }));
  }
  p.pages.push_back(page);
  p.rows.clear();
  p.spilled.clear();
  p.raw_len = 0;
  p.row_count = 0;
  // A page of one huge row leaves no buffer of its size behind.
  if (packed.capacity() > limits.page_target_bytes * 2) std::vector<uint8_t>().swap(packed);
  return {};
}

StorageResult<NodePropertyPagesOutput> NodePropertyPagesWriter::State::finish_open() {
  copy.resize(kCopyBytes);
  std::vector<uint32_t> order(open_props.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return open_props[a].name < open_props[b].name; });
  for (uint32_t slot : order) {
    OpenProperty& o = open_props[slot];
    if (uint64_t{property_count} + 1 > limits.max_properties)
      return precondition(fmt::format("node property catalog exceeds VELKDB_NODE_PROPERTY_MAX_PROPERTIES={}",
                                      limits.max_properties));
    if (auto bad = utf8_error_text(o.name)) return corrupted(fmt::format("sorted property is not UTF-8: {}", *bad));
    if (property_count == UINT32_MAX) return invariant("node property count exceeds u32");
    if (o.error) return std::unexpected(std::move(*o.error));
    VELK_TRY(cut_page(o));
    open_bytes -= o.rows.capacity();
    std::vector<uint8_t>().swap(o.rows);
    prop.emplace();
    prop->ordinal = property_count++;
    prop->name = std::move(o.name);
    prop->index_offset = index.len();
    // Pages in a spool of their own are read for their checksums only: the
    // spool then follows the payload written so far as its next part.
    SpoolStream& from = o.own ? *o.own : stored;
    if (o.own) VELK_TRY(close_payload_part());
    const uint64_t own_from = payload_before;
    for (const CutPage& page : o.pages) {
      if (prop->page_count == UINT32_MAX) return invariant("node property page count exceeds u32");
      if (total_pages == UINT32_MAX) return invariant("total node property page count exceeds u32");
      NodePropertyPageIndexEntry e;
      e.property_ordinal = prop->ordinal;
      e.page_ordinal = prop->page_count;
      e.page_offset = payload_len();
      checksum::Xxh3Hasher page_xxh = page_hasher(e.property_ordinal, e.page_ordinal);
      uint32_t page_crc = 0;
      uint64_t at = page.at, left = page.stored_len;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyBytes));
        const std::span<const uint8_t> piece(copy.data(), n);
        VELK_TRY(from.read_at(at, std::span<uint8_t>(copy.data(), n)));
        page_crc = checksum::crc32_update(page_crc, piece);
        page_xxh.update(piece);
        payload_crc = checksum::crc32_update(payload_crc, piece);
        payload_xxh.update(piece);
        if (!o.own) VELK_TRY(payload.write_all(piece));
        at += n;
        left -= n;
      }
      e.first_node_id = page.first_id;
      e.last_node_id = page.last_id;
      e.first_ordinal = page.first_ordinal;
      e.last_ordinal = page.last_ordinal;
      e.stored_length = page.stored_len;
      e.decoded_length = page.decoded_len;
      e.row_count = page.row_count;
      e.codec = page.codec;
      VELK_TRY(record_page(e, page_crc, page_xxh));
      if (o.own) payload_before += page.stored_len;
    }
    if (o.own && payload_before - own_from != o.own->len()) return invariant("node property page spool length mismatch");
    if (o.own && o.own->len() > 0) {
      const uint64_t len = o.own->len();
      payload_parts.push_back({VELK_TRY(o.own->into_reader()), len});
    }
    o.own.reset();
    std::vector<CutPage>().swap(o.pages);
    prop->cell_count = o.cell_count;
    prop->min_id = o.min_id;
    prop->max_id = o.max_id;
    prop->min_ordinal = o.min_ordinal;
    prop->max_ordinal = o.max_ordinal;
    VELK_TRY(close_property());
  }
  return assemble(value_bytes, open_peak);
}

StorageResult<void> NodePropertyPagesWriter::State::close_payload_part() {
  if (payload.len() == 0) return {};
  const uint64_t len = payload.len();
  payload_parts.push_back({VELK_TRY(payload.into_reader()), len});
  payload_before += len;
  return {};
}

NodePropertyPagesWriter::NodePropertyPagesWriter(std::unique_ptr<State> s) : state_(std::move(s)) {}
NodePropertyPagesWriter::NodePropertyPagesWriter(NodePropertyPagesWriter&&) noexcept = default;
NodePropertyPagesWriter& NodePropertyPagesWriter::operator=(NodePropertyPagesWriter&&) noexcept = default;
NodePropertyPagesWriter::~NodePropertyPagesWriter() = default;

StorageResult<NodePropertyPagesWriter> NodePropertyPagesWriter::create(const NodePropertyLimits& limits,
                                                                       const NodeIdBytes& parent_sst_id, Road road) {
  VELK_TRY(limits.validate());
  auto s = std::make_unique<State>(limits);
  s->parent = parent_sst_id;
  s->sorted_road = road == Road::kSorted;
  s->copy_payload = env::switch_on("VELKDB_NODE_PAGES_COPY_PAYLOAD");
  s->value_crcs = env::switch_on("VELKDB_NODE_PAGES_VALUE_CRC");
  return NodePropertyPagesWriter(std::move(s));
}

StorageResult<void> NodePropertyPagesWriter::push_rows(const NodeIdBytes& node_id, uint64_t ordinal,
                                                       const PropertyMap& properties) {
  if (state_->failed) return invariant("node property writer is unusable after a failed write");
  auto r = state_->push(node_id, ordinal, properties);
  // Refusals happen before any write; anything later may have left a partial value behind.
  if (!r && r.error().kind() != StorageError::Kind::Precondition) state_->failed = true;
  return r;
}

StorageResult<NodePropertyPagesOutput> NodePropertyPagesWriter::finish() && {
  if (state_->failed) return invariant("node property writer is unusable after a failed write");
  auto s = std::move(state_);
  return s->finish();
}

}  // namespace velk
