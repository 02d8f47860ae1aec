// Edge tables: both opens and the per-page decoders over arbitrary bytes.
// The first byte picks the reader:
//   0  whole-table reader: open, expansion, edge metadata, property columns
//   1  paged reader over an in-memory object: open, then lookups
//   2  decoders: property page (rest = u32 rows, u8 compressed, page),
//      property directory, partner block decode and find, fence index

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/checksum.h"
#include "fuzz_check.h"
#include "storage/range_cache/range_cache.h"
#include "storage/range_cache/range_key.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_property_pages.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/edges/paged_edge_reader.h"
#include "storage/store/memory_store.h"

using namespace velk;

namespace {

EdgeKey probe_key(std::string_view in, size_t salt) {
  EdgeKey k{};
  for (size_t i = 0; i < 16 && i + salt < in.size(); ++i) k[i] = static_cast<uint8_t>(in[in.size() - 1 - i - salt]);
  return k;
}

void whole(std::string_view in) {
  auto r = EdgeSstReader::open(Bytes(std::string(in)));
  if (!r) return;
  const auto& f = (*r)->footer();
  VELK_FUZZ_CHECK((*r)->degree_prefix().size() == f.key_count + 1, "one prefix entry per key and one more");
  VELK_FUZZ_CHECK((*r)->degree_prefix().back() == f.edge_count, "degrees sum to the edge count");
  if (f.edge_count < 100000) {
    if (auto all = (*r)->partners()) VELK_FUZZ_CHECK(all->size() == f.edge_count, "expansion yields every edge");
  }
  for (size_t salt : {0, 3}) {
    if (auto md = (*r)->edge_metadata(probe_key(in, salt)); md && *md) {
      VELK_FUZZ_CHECK((*md)->partner_ids.size() == (*md)->lsns.size(), "one LSN per partner");
    }
  }
  (void)(*r)->edge_metadata(f.min_key);
  for (const EdgeSection& s : f.sections)
    if (s.kind == EdgeSectionKind::kPropertyColumn) {
      if (auto c = (*r)->property_column(s.name); c && *c) VELK_FUZZ_CHECK((*c)->size() == f.edge_count, "one row per edge");
    }
}

void paged(std::string_view in) {
  auto store = InMemoryStore::create();
  auto path = *ObjectPath::parse("ns/sst/level0/00000000000000000000000000000001-edges-fwd");
  if (!store->put(path, Bytes(std::string(in)))) return;
  auto meta = store->head(path);
  if (!meta) return;
  auto source = PinnedObjectRangeSource::create(store, *meta, ObjectValidator::immutable_path(), std::nullopt);
  if (!source) return;
  auto r = PagedEdgeReader::open(*source);
  if (!r) return;
  const auto& f = (*r)->footer();
  for (const EdgeKey& k : {f.min_key, f.max_key, probe_key(in, 0)}) {
    auto md = (*r)->edge_metadata(k);
    if (md && *md) {
      VELK_FUZZ_CHECK((*md)->partner_ids.size() == (*md)->tombstone_flags.size(), "one flag per partner");
      if (!(*md)->partner_ids.empty()) (void)(*r)->lookup_edge_point(k, (*md)->partner_ids.back());
    }
    (void)(*r)->lookup_edge_point(k, probe_key(in, 5));
  }
  for (const EdgeSection& s : f.sections)
    if (s.kind == EdgeSectionKind::kPropertyColumn) {
      const uint64_t end = std::min<uint64_t>(f.edge_count, 64);
      if (auto rows = (*r)->read_property_rows(s.name, 0, end); rows && *rows)
        VELK_FUZZ_CHECK((*rows)->size() == end, "one row per requested ordinal");
    }
}

void decoders(std::string_view in) {
  if (in.size() >= 5) {
    PropertyPageEntry e;
    std::memcpy(&e.rows, in.data(), 4);
    const bool compressed = in[4] & 1;
    const std::string_view page = in.substr(5);
    e.payload_length = page.size();
    e.decoded_length = compressed ? std::min<uint64_t>(page.size() * 8, 1 << 20) : page.size();
    e.checksum = checksum::xxh3_64(page);
    if (auto rows = EdgePropertyPages::decode_page(page, e, compressed))
      VELK_FUZZ_CHECK(rows->size() == e.rows, "a page yields its row count");
  }
  if (auto d = EdgePropertyPages::decode_directory(in, in.size())) {
    uint64_t rows = 0;
    for (const auto& e : d->entries) rows += e.rows;
    VELK_FUZZ_CHECK(rows == d->row_count, "pages cover the declared rows");
  }
  if (auto b = PartnerBlock::decode(in, 0, std::nullopt, 1 << 20)) {
    VELK_FUZZ_CHECK(b->block_length <= in.size(), "a block lies inside its section");
    if (!b->partners.empty()) (void)PartnerBlock::find(in, b->partners.back());
  }
  if (auto f = FenceIndex::decode(in)) (void)f->locate(probe_key(in, 1), f->entries.size() * uint64_t{f->interval});
  (void)edge_sst::decode_property_ipc(in, static_cast<uint8_t>(in.size() & 1), "fuzz", 1 << 22);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: whole(in); break;
    case 1: paged(in); break;
    default: decoders(in); break;
  }
  return 0;
}
