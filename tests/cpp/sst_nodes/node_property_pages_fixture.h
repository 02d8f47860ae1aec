#pragma once

// Objects for reader tests: written by the real writer, or assembled page by
// page (to build damage the writer never produces), stored in a memory store
// behind a fault store that counts GETs.

#include <zstd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "storage/sst/nodes/node_property_pages.h"
#include "storage/sst/nodes/node_property_pages_reader.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/store/memory_store.h"
#include "storage/store/spool_stream.h"
#include "storage/store/testing/fault_store.h"
#include "storage/store/testing/range_sources.h"

// Built pages are written as brace lists that leave the optional fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::npp_test {

inline NodeIdBytes nid(uint32_t n) {
  NodeIdBytes b{};
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  b[0] = 0x10;
  return b;
}

inline std::string object_bytes(NodePropertyPagesOutput out) {
  const uint64_t length = out.object_length;
  auto all = std::move(out).into_bytes();
  EXPECT_TRUE(all.has_value());
  EXPECT_EQ(all ? all->size() : 0, length);
  return all ? *all : std::string();
}

// A source over a memory store that also records the size of each batch.
class BatchRecordingSource final : public RangeSource {
 public:
  explicit BatchRecordingSource(std::shared_ptr<testing::StoreRangeSource> inner) : inner_(std::move(inner)) {}
  uint64_t object_size() const override { return inner_->object_size(); }
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override { return inner_->read_range(start, end); }
  StorageResult<std::vector<Bytes>> read_ranges(std::span<const ByteRange> ranges) override {
    batches.push_back(ranges.size());
    return RangeSource::read_ranges(ranges);
  }
  uint64_t range_reads() const override { return inner_->range_reads(); }
  uint64_t range_read_bytes() const override { return inner_->range_read_bytes(); }
  std::vector<size_t> batches;

 private:
  std::shared_ptr<testing::StoreRangeSource> inner_;
};

struct StoredObject {
  std::shared_ptr<testing::FaultStore> store;
  std::shared_ptr<BatchRecordingSource> source;
  uint64_t gets() const { return store->calls(testing::StoreOp::Get); }
};

inline StoredObject store_object(const std::string& bytes) {
  auto mem = InMemoryStore::create();
  auto fault = std::make_shared<testing::FaultStore>(mem);
  const auto path = ObjectPath::from_text("sst/level0/x-nodes.npp");
  EXPECT_TRUE(mem->put(path, Bytes(bytes)).has_value());
  auto src = testing::StoreRangeSource::open(fault, path);
  EXPECT_TRUE(src.has_value());
  return {fault, std::make_shared<BatchRecordingSource>(*src)};
}

// Page-by-page assembly of an object, checksums and layout computed.
struct BuiltRow {
  NodeIdBytes id;
  uint64_t ordinal;
  uint8_t state;
  std::vector<uint8_t> value;
};
struct BuiltPage {
  std::vector<BuiltRow> rows;
  bool zstd = false;
  // Stated in the index instead of the true decoded length.
  std::optional<uint64_t> decoded_length;
  // The page ordinal its XXH3 binds it to, as if the page had been moved.
  std::optional<uint32_t> checksum_ordinal;
};
struct BuiltProperty {
  std::string name;
  std::vector<BuiltPage> pages;
};

inline std::string build_object(const NodeIdBytes& parent, uint64_t node_count, const std::vector<BuiltProperty>& props) {
  std::vector<uint8_t> catalog, index, payload;
  uint64_t cells = 0;
  uint32_t pages = 0;
  for (uint32_t k = 0; k < props.size(); ++k) {
    const auto& prop = props[k];
    NodePropertyCatalogEntry c;
    c.name = prop.name;
    c.property_ordinal = k;
    c.index_offset = index.size();
    c.page_count = static_cast<uint32_t>(prop.pages.size());
    std::vector<uint8_t> prop_index;
    for (uint32_t p = 0; p < prop.pages.size(); ++p) {
      const auto& pg = prop.pages[p];
      std::vector<uint8_t> page(16, 0);
      std::memcpy(page.data(), "NPPCELL1", 8);
      const uint32_t rows = static_cast<uint32_t>(pg.rows.size());
      std::memcpy(page.data() + 8, &rows, 4);
      for (const auto& r : pg.rows) {
        page.insert(page.end(), r.id.begin(), r.id.end());
        for (int i = 0; i < 8; ++i) page.push_back(static_cast<uint8_t>(r.ordinal >> (8 * i)));
        page.push_back(r.state);
        page.insert(page.end(), 3, 0);
        const uint32_t len = static_cast<uint32_t>(r.value.size());
        for (int i = 0; i < 4; ++i) page.push_back(static_cast<uint8_t>(len >> (8 * i)));
        page.insert(page.end(), r.value.begin(), r.value.end());
      }
      std::vector<uint8_t> stored = page;
      if (pg.zstd) {
        stored.resize(ZSTD_compressBound(page.size()));
        stored.resize(ZSTD_compress(stored.data(), stored.size(), page.data(), page.size(), 3));
      }
      NodePropertyPageIndexEntry e;
      e.property_ordinal = k;
      e.page_ordinal = p;
      e.first_node_id = pg.rows.front().id;
      e.last_node_id = pg.rows.back().id;
      e.first_ordinal = pg.rows.front().ordinal;
      e.last_ordinal = pg.rows.back().ordinal;
      e.page_offset = payload.size();
      e.stored_length = stored.size();
      e.decoded_length = pg.decoded_length.value_or(page.size());
      e.row_count = rows;
      e.codec = pg.zstd ? 1 : 0;
      e.page_crc = checksum::crc32(stored);
      e.page_xxh3 = node_property_page_checksum(stored, parent, k, pg.checksum_ordinal.value_or(p));
      e.encode(prop_index);
      payload.insert(payload.end(), stored.begin(), stored.end());
      c.cell_count += rows;
      if (p == 0) {
        c.min_node_id = e.first_node_id;
        c.min_ordinal = e.first_ordinal;
      }
      c.max_node_id = e.last_node_id;
      c.max_ordinal = e.last_ordinal;
    }
    c.index_crc = checksum::crc32(prop_index);
    c.index_xxh3 = checksum::xxh3_64(prop_index);
    index.insert(index.end(), prop_index.begin(), prop_index.end());
    c.encode(catalog);
    cells += c.cell_count;
    pages += c.page_count;
  }
  NodePropertyPagesHeader h;
  h.parent_sst_id = parent;
  h.node_count = node_count;
  h.cell_count = cells;
  h.flags = 1;
  h.property_count = static_cast<uint32_t>(props.size());
  h.page_count = pages;
  h.catalog_offset = 192;
  h.catalog_length = catalog.size();
  h.index_offset = 192 + catalog.size();
  h.index_length = index.size();
  h.payload_offset = h.index_offset + index.size();
  h.payload_length = payload.size();
  h.footer_offset = h.payload_offset + payload.size();
  h.footer_length = 80;
  h.catalog_crc = checksum::crc32(catalog);
  h.index_crc = checksum::crc32(index);
  h.payload_crc = checksum::crc32(payload);
  h.catalog_xxh3 = checksum::xxh3_64(catalog);
  h.index_xxh3 = checksum::xxh3_64(index);
  h.payload_xxh3 = checksum::xxh3_64(payload);
  const auto hb = h.encode();
  NodePropertyPagesFooter f;
  f.parent_sst_id = parent;
  f.header_crc = checksum::crc32(std::span<const uint8_t>(hb.data(), 188));
  f.catalog_crc = h.catalog_crc;
  f.index_crc = h.index_crc;
  f.payload_crc = h.payload_crc;
  f.object_digest = NodePropertyPages::object_digest(hb, h);
  f.object_length = h.footer_offset + 80;
  f.property_count = h.property_count;
  f.page_count = pages;
  f.node_count = node_count;
  const auto fb = f.encode();
  std::string out(reinterpret_cast<const char*>(hb.data()), hb.size());
  for (const auto* part : {&catalog, &index, &payload}) out.append(reinterpret_cast<const char*>(part->data()), part->size());
  out.append(reinterpret_cast<const char*>(fb.data()), fb.size());
  return out;
}

}  // namespace velk::npp_test
