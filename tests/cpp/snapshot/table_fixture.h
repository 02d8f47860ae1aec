#pragma once

// Node tables for snapshot reads, written by the real writers from a list
// of node versions: the Parquet table, a bloom sidecar, property pages, the
// node locator and, when asked for, the label index,
// stored behind a fault store that counts requests, and listed in the
// fixture's manifest as a flush would list them.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/checksum.h"
#include "snapshot_fixture.h"
#include "storage/index/label_index.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/sst/nodes/exact_node_record.h"
#include "storage/sst/nodes/node_property_pages.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/testing/fault_store.h"

namespace velk::snapshot_test {

struct TableRow {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<PropertyMap> properties;  // none: a tombstone
  std::vector<uint32_t> labels = {0};
};

enum class Pages : uint8_t { None, Good, Missing, DamagedCatalog, DamagedPage, WrongDigest };
// The node locator sidecar: a ".nloc2" object with exact node records
// (Good), the same object under a name that serves row ordinals only
// (RowsOnly), one whose record pages are damaged, or a descriptor whose
// object was never written.
enum class Locator : uint8_t { None, Good, RowsOnly, DamagedRecords, Unwritten };

struct TablePlan {
  std::string label = "A";
  std::vector<TableRow> rows;  // any order; written ascending
  bool bloom = true;
  Pages pages = Pages::Good;
  uint64_t row_group_rows = 131072;
  // Rows the pages describe beyond the table's own (a table whose pages and
  // Parquet rows disagree); the manifest counts them too.
  uint64_t extra_page_rows = 0;
  Locator locator = Locator::Good;
  // A label index sidecar over the live rows' labels.
  bool label_index = false;
  // Rows (by ordinal) the pages describe otherwise: by another id than the
  // table's, with these properties.
  std::map<uint64_t, std::pair<NodeId, PropertyMap>> page_rows = {};
};

// A local directory, removed with the fixture.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-tables-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct TableStore {
  std::optional<TempDir> dir;
  std::shared_ptr<ObjectStore> mem;
  std::shared_ptr<testing::FaultStore> faults;
  Fixture f;
  uint32_t next_table = 1;

  // In memory, or in a local directory (the file store's own objects).
  explicit TableStore(bool with_cache_set = false, bool in_directory = false) {
    if (in_directory) {
      dir.emplace();
      auto opened = StoreHandle::open("file://" + dir->path + "?ns=ns");
      EXPECT_TRUE(opened.has_value());
      mem = opened->store;
    } else {
      mem = InMemoryStore::create();
    }
    faults = std::make_shared<testing::FaultStore>(mem);
    f.store = StoreHandle{faults, "", "ns"};
    auto& schema = f.manifest->manifest.schema;
    schema.labels["A"] = LabelDef{"A", {{"age", DataTypeKind::Int64, true}, {"name", DataTypeKind::Utf8, true}}};
    schema.labels["B"] = LabelDef{"B", {{"score", DataTypeKind::Float64, true}}};
    if (with_cache_set) use_cache_set();
  }

  void use_cache_set(uint64_t budget = 64 << 20) {
    CacheSetBudgets b;
    b.object_bytes = b.bloom_filter = b.sst_metadata = b.decoded_row_group = budget;
    b.path_registry = 1 << 20;
    f.caches.cache_set.emplace(b);
  }

  void put(const std::string& relative, std::string bytes) {
    ASSERT_TRUE(mem->put(ObjectPath::from_text("ns/" + relative), Bytes(std::move(bytes))).has_value());
  }
  std::string get(const std::string& relative) {
    auto got = mem->get(ObjectPath::from_text("ns/" + relative));
    EXPECT_TRUE(got.has_value());
    return got ? got->payload.to_string() : std::string();
  }
  uint64_t calls(testing::StoreOp op) const { return faults->calls(op); }
  static std::string read_all(SpoolFile& file) {
    std::string out(file.len(), '\0');
    EXPECT_TRUE(file.read_at(0, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())).has_value());
    return out;
  }

  const SstDescriptor& add(TablePlan plan) {
    std::sort(plan.rows.begin(), plan.rows.end(), [](const TableRow& a, const TableRow& b) { return a.id < b.id; });
    const LabelDef def = f.manifest->manifest.schema.labels.count(plan.label)
                             ? f.manifest->manifest.schema.labels.at(plan.label)
                             : LabelDef{plan.label, {}};
    NodeSstWriterOptions options;
    options.row_group_rows = plan.row_group_rows;
    auto writer = NodeSstWriter::create(def, options, 4096);
    EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
    Uuid::Bytes idb{};
    idb[0] = 0x5a;
    idb[15] = static_cast<uint8_t>(next_table);
    const Uuid table_id(idb);
    // The environment's limits, so that a test may write small pages.
    const auto limits = NodePropertyLimits::from_env();
    auto pages = NodePropertyPagesWriter::create(limits ? *limits : NodePropertyLimits{}, idb);
    EXPECT_TRUE(pages.has_value());
    BloomFilter bloom = BloomFilter::with_capacity(plan.rows.size(), 10);
    NodeLocatorSidecarBuilder locator;
    SecondaryIndexSorter labels(1 << 20);
    uint64_t ordinal = 0, tombstones = 0;
    for (const TableRow& r : plan.rows) {
      NodeSstRow row{nullptr, r.id, r.lsn};
      if (r.properties) {
        row.payload = *NodeWriteRecord{*r.properties, 1, r.labels}.to_json();
        for (uint32_t l : r.labels) EXPECT_TRUE(labels.push(l, "", r.id.bytes()).has_value());
      } else {
        ++tombstones;
      }
      const auto exact = exact_node_record::encode(row);
      EXPECT_TRUE(exact.has_value());
      EXPECT_TRUE(locator.push_row(r.id.bytes(), std::string_view(reinterpret_cast<const char*>(exact->data()), exact->size())));
      (*writer)->push(std::move(row));
      if ((*writer)->pending_full()) EXPECT_TRUE((*writer)->write_batch().has_value());
      const auto other = plan.page_rows.find(ordinal);
      if (other != plan.page_rows.end()) {
        EXPECT_TRUE(pages->push_rows(other->second.first.bytes(), ordinal++, other->second.second).has_value());
      } else {
        EXPECT_TRUE(pages->push_rows(r.id.bytes(), ordinal++, r.properties ? *r.properties : PropertyMap{}).has_value());
      }
      bloom.insert(std::span<const uint8_t, 16>(r.id.bytes().data(), 16));
    }
    for (uint64_t i = 0; i < plan.extra_page_rows; ++i) {
      Uuid::Bytes extra{};
      extra.fill(0xff);
      extra[15] = static_cast<uint8_t>(0xf0 + i);
      EXPECT_TRUE(pages->push_rows(extra, ordinal++, PropertyMap{}).has_value());
    }
    auto out = NodeSstWriter::finish(std::move(*writer));
    EXPECT_TRUE(out.has_value()) << out.error().to_string();

    const std::string stem = fmt::format("sst/level0/{:04}", next_table++);
    SstDescriptor d;
    d.id = table_id;
    d.kind = SstKind::Nodes;
    d.scope = plan.label;
    d.path = stem + "-nodes.parquet";
    d.size_bytes = out->bytes.size();
    d.row_count = out->row_count + plan.extra_page_rows;
    d.min_key = out->min_key.bytes();
    d.max_key = out->max_key.bytes();
    d.min_lsn = out->min_lsn;
    d.max_lsn = out->max_lsn;
    d.kind_specific.value = kind_stats::NodesStats{tombstones};
    put(d.path, std::string(out->bytes.view()));
    if (plan.bloom) {
      auto bytes = bloom.encode();
      const std::string path = stem + ".bloom";
      put(path, std::string(bytes.begin(), bytes.end()));
      d.bloom = BloomDescriptor{path, static_cast<uint32_t>(bytes.size()), plan.rows.size(), 10,
                                static_cast<uint32_t>(bloom.block_count()), 0};
    }
    if (plan.locator != Locator::None) {
      auto built = std::move(locator).finish();
      EXPECT_TRUE(built.has_value());
      std::string bytes;
      for (const std::string& part : built->parts) bytes += part;
      for (SpoolFile& pages : built->page_spools) bytes += read_all(pages);
      if (built->value_spool) bytes += read_all(*built->value_spool);
      const auto header = PagedIndexHeader::decode(bytes, PagedIndexKind::NodeLocator);
      EXPECT_TRUE(header.has_value());
      // A byte inside the first node-record page.
      if (plan.locator == Locator::DamagedRecords) bytes[header->values_offset + kPagedHeaderSize + 100] ^= 0x20;
      const std::string path = stem + (plan.locator == Locator::RowsOnly ? ".nloc" : ".nloc2");
      if (plan.locator != Locator::Unwritten) put(path, bytes);
      d.node_locator = NodeLocatorDescriptor{path, plan.locator == Locator::Unwritten ? 0 : bytes.size(),
                                             out->row_count, std::nullopt};
    }
    if (plan.label_index) {
      auto built = LabelIndexBuilder::build(std::move(labels), f.store, 0, table_id);
      EXPECT_TRUE(built.has_value());
      if (built && *built) {
        put((*built)->path, read_all((*built)->object.files.at(0)));
        d.label_index = (*built)->descriptor();
      }
    }
    auto pp_out = std::move(*pages).finish();
    EXPECT_TRUE(pp_out.has_value());
    if (plan.pages != Pages::None) {
      NodePropertyPagesDescriptor pp{table_id, table_id, stem + ".npp", pp_out->object_length, 1,
                                     pp_out->node_count, pp_out->cell_count, pp_out->property_count,
                                     pp_out->page_count, pp_out->object_digest};
      std::string bytes = *std::move(*pp_out).into_bytes();
      auto header = NodePropertyPages::decode_header(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), NodePropertyPages::kHeaderBytes));
      EXPECT_TRUE(header.has_value());
      if (plan.pages == Pages::DamagedCatalog && header->catalog_length > 0) bytes[header->catalog_offset] ^= 0x40;
      if (plan.pages == Pages::DamagedPage && header->payload_length > 0) {
        bytes[header->payload_offset + header->payload_length / 2] ^= 0x40;
      }
      if (plan.pages == Pages::WrongDigest) pp.content_xxh3 ^= 1;
      if (plan.pages != Pages::Missing) put(pp.path, std::move(bytes));
      if (!d.node_locator) d.node_locator = NodeLocatorDescriptor{stem + ".nloc2", 0, d.row_count, std::nullopt};
      d.node_locator->property_pages = pp;
    }
    f.manifest->manifest.ssts.push_back(d);
    f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(f.manifest->manifest));
    return f.manifest->manifest.ssts.back();
  }
};

}  // namespace velk::snapshot_test
