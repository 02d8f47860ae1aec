// Writes the seed corpora of the fuzz targets from the project's own
// encoders (and a few hand-written texts), so that mutation starts from
// inputs that get past the first checks.
//
//   fuzz_seed_corpus <tests/fuzz/corpus>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index/label_index.h"
#include "storage/index/paged_index_builder.h"
#include "storage/manifest/manifest.h"
#include "core/checksum.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v3_builder.h"
#include "storage/search/text_v3_reader.h"
#include "storage/search/text_v4_writer.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/sst/nodes/exact_node_record.h"
#include "storage/search/spool_io.h"
#include "storage/search/vector/vector_v6_builder.h"
#include "storage/search/vector/vector_graph.h"
#include "storage/search/vector/vector_v5_builder.h"
#include "storage/search/vector/vector_v6_format.h"
#include "storage/search/vector/vector_v6_postings.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/store/store_handle.h"
#include "storage/text/tokenize.h"
#include "storage/sst/nodes/hll_sketch.h"
#include "storage/sst/nodes/node_property_pages.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/record/value.h"
#include "storage/wal/memtable_snapshot.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"
#include "storage/record/write_record.h"

namespace fs = std::filesystem;
using namespace velk;

namespace {

fs::path g_root;

void put(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const NodeId kA = *NodeId::parse("0190d4a4-9c1e-7cc2-9e0e-1a2b3c4d5e6f");

// Search LSM barriers: a version 2 object of a state with a segment and
// coverage, and a version 1 object of a state without either.
void write_barrier_seeds() {
  SearchLsmState s;
  s.index_name = "docs";
  s.kind = SearchLsmKind::Text;
  s.catalog_signature = "search-lsm-v1:00";
  s.generation_id = *Uuid::parse("0190d4a4-9c1e-7cc2-9e0e-000000000001");
  s.status = SearchLsmStatus::Active;
  s.next_event_seq = 2;
  s.base_frontier = 1;
  s.proven_empty_event_ranges = {{1, 2}};
  s.compat_barrier_sst_id = *Uuid::parse("0190d4a4-9c1e-7cc2-9e0e-000000000002");
  SearchLsmState full = s;
  SearchSegmentRef seg;
  seg.sst_id = *Uuid::parse("0190d4a4-9c1e-7cc2-9e0e-000000000003");
  seg.role = SearchSegmentRole::Base;
  seg.format = SearchSegmentFormat::TextV4;
  seg.event_ranges = {{0, 1}};
  seg.complete_filter_properties = {"tag"};
  seg.stats = SearchSegmentStats{SearchSegmentStats::Text{{SearchStatCount::Absolute{3}}, {SearchStatCount::Absolute{30}}, 0}};
  full.segments.push_back(seg);
  full.coverage.push_back({*Uuid::parse("0190d4a4-9c1e-7cc2-9e0e-000000000004"), 9, {{0, 1}},
                           CoverageDisposition{CoverageDisposition::Segment{}}});
  if (auto b = search_lsm::encode_barrier_record(full)) {
    put("search_barrier_fuzz", "v2", std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }

  byte_codec::ByteWriter f;
  f.u16(1);
  f.str(s.index_name);
  f.variant_tag(1);
  f.str(s.catalog_signature);
  f.bytes(std::span<const uint8_t>(s.generation_id.bytes()));
  f.variant_tag(1);
  f.u64(s.next_event_seq);
  f.option_tag(true);
  f.u64(*s.base_frontier);
  f.seq_len(0);
  f.seq_len(1);
  f.u64(1);
  f.u64(2);
  f.seq_len(0);
  f.option_tag(true);
  f.bytes(std::span<const uint8_t>(s.compat_barrier_sst_id->bytes()));
  f.u64(0);
  const std::vector<uint8_t> footer = f.take();
  byte_codec::ByteWriter o;
  o.raw(std::string_view("VELKSLB1"));
  o.raw(footer);
  o.raw(std::string_view("SLBEND01"));
  o.u64(footer.size());
  o.u32(checksum::crc32(std::span<const uint8_t>(footer)));
  const std::vector<uint8_t> v1 = o.take();
  put("search_barrier_fuzz", "v1", std::string_view(reinterpret_cast<const char*>(v1.data()), v1.size()));
}
const NodeId kB = *NodeId::parse("0190d4a4-9c1e-7cc2-9e0e-1a2b3c4d5e70");

PropertyMap sample_properties() {
  PropertyMap inner{{"k", Value::i64(-3)}, {"s", Value::str("x\"\\\n")}};
  return PropertyMap{
      {"age", Value::i64(42)},
      {"bytes", Value::bytes({0, 1, 2, 255})},
      {"born", Value::date(-400)},
      {"emb", Value::vec({0.5f, -1.25f, 3.0f})},
      {"list", Value::list({Value::boolean(true), Value::null(), Value::f64(2.5), Value::map(inner)})},
      {"name", Value::str("Ann")},
      {"q", Value::vec_i8({-128, 0, 127}, 0.25f)},
      {"seen", Value::datetime(1714972089123456)},
  };
}

std::vector<WalEntry> sample_entries() {
  NodeWriteRecord node{sample_properties(), 3, {0, 2}};
  auto node_json = node.to_json();
  auto edge_json = encode_edge_write_record(PropertyMap{{"since", Value::i64(2020)}}, 3);
  return {
      WalEntry{MemKey::node(kA), WalOp::upsert(**node_json), 10},
      WalEntry{MemKey::edge("KNOWS", kA, kB), WalOp::upsert(**edge_json), 11},
      WalEntry{MemKey::node(kB), WalOp::tombstone(), 12},
  };
}

Manifest sample_manifest() {
  Manifest m;
  m.version = 7;
  m.epoch = 3;
  m.writer_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  m.created_at = timestamp::Timestamp{1714972089, 500000000};
  m.schema.version = 2;
  m.schema.labels["Person"] = LabelDef{"Person", {PropertyDef{"email", DataTypeKind::Utf8}}};
  m.schema.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {PropertyDef{"since", DataTypeKind::Int64}}};
  m.schema.constraints.push_back(Constraint{"person_email", "Person", {"email"}});
  m.schema.indexes.push_back(IndexDef{"person_name", "Person", {"name"}});
  SstDescriptor s;
  s.id = *Uuid::parse("0190d4a4-9c1e-7cc2-9e0e-1a2b3c4d5e6f");
  s.path = "ns/sst/nodes/a.parquet";
  s.row_count = 12;
  s.kind_specific = KindSpecificStats{KindSpecificStats::Nodes{1}};
  m.ssts.push_back(s);
  m.wal_segments.push_back(WalSegmentDescriptor{1, "ns/wal/0000000000000001.wal", 9, 42});
  m.wal_segments.push_back(WalSegmentDescriptor{2, "ns/wal/0000000000000002.wal", 12, std::nullopt});
  m.label_dict = LabelDict::from_names({"Person", "Movie"});
  m.vector_indexes.push_back(
      VectorIndexDescriptor{"v", "Person", "emb", 8, VectorMetric::Dot, 16, 32, 1.2f, VectorQuantization::Int8});
  m.text_indexes.push_back(TextIndexDescriptor{"t", "Person", {}});
  m.search_index_builds.push_back(SearchIndexBuildState{SstKind::TextIndex, "t", "sig", 4});
  SearchLsmState st;
  st.index_name = "t";
  st.kind = SearchIndexKind::Text;
  m.search_lsm.push_back(st);
  return m;
}

std::string spooled_bytes(PagedIndexSpooled& s) {
  std::string out(s.total_size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (!s.page_spool.read_at(0, std::span(p, s.page_len))) return {};
  if (s.value_spool && !s.value_spool->read_at(0, std::span(p + s.page_len, s.value_len))) return {};
  return out;
}

// Paged index objects, a label index and a run file from their builders.
void write_index_seeds() {
  PagedIndexBuilder eq(PagedIndexKind::Equality);
  for (int i = 0; i < 300; ++i) (void)eq.push_external_value("value-" + std::to_string(1000 + i), std::string(16 * (1 + i % 3), 'n'));
  if (auto s = std::move(eq).finish_spooled()) {
    std::string obj = spooled_bytes(*s);
    put("paged_index_fuzz", "pages", std::string(1, '\0') + obj);
    put("paged_index_fuzz", "lookups", std::string(1, '\1') + obj);
  }
  PagedIndexBuilder uq(PagedIndexKind::Unique);
  (void)uq.push_inline_value("one", std::string(16, 'a'));
  if (auto s = std::move(uq).finish_spooled()) put("paged_index_fuzz", "unique", std::string(1, '\1') + spooled_bytes(*s));

  SecondaryIndexSorter sorter(65536);
  std::array<uint8_t, 16> id{};
  for (uint8_t i = 0; i < 200; ++i) {
    id[0] = i;
    (void)sorter.push(i % 3 == 0 ? 2 : 5, "", id);
  }
  auto store = StoreHandle::open("memory://seed");
  const Uuid table = Uuid::from_u64_pair(7, 9);
  if (store) {
    if (auto b = LabelIndexBuilder::build(std::move(sorter), *store, 0, table); b && *b) {
      std::string prefix(1, '\2');
      prefix.push_back(static_cast<char>((*b)->per_label_counts.size()));
      for (const auto& [label, count] : (*b)->per_label_counts) {
        prefix.append(reinterpret_cast<const char*>(&label), 4);
        prefix.append(reinterpret_cast<const char*>(&count), 8);
      }
      prefix.append(reinterpret_cast<const char*>(table.bytes().data()), 16);
      std::string obj((*b)->size_bytes, '\0');
      if ((*b)->object.files.at(0).read_at(0, std::span(reinterpret_cast<uint8_t*>(obj.data()), obj.size())))
        put("paged_index_fuzz", "label", prefix + obj);
    }
  }

  SpoolFile run;
  std::string bytes;
  (void)SecondaryIndexSorter::write_record(run, bytes, {1, "a", id});
  (void)SecondaryIndexSorter::write_record(run, bytes, {2, "bc", id});
  put("paged_index_fuzz", "run", std::string(1, '\3') + std::string(1, '\2') + bytes);
}

std::string spool_text(const SpoolFile& f) {
  std::string out(f.len(), '\0');
  if (!const_cast<SpoolFile&>(f).read_at(0, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()))) return {};
  return out;
}

// Legacy property sidecars as a flush writes them: u64 count, then key
// length, key and the posting (equality) or the one id (unique).
void write_legacy_sidecar_seeds() {
  auto u64 = [](std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto id = [](const NodeId& n) { return std::string(reinterpret_cast<const char*>(n.bytes().data()), 16); };
  std::string eq(1, '\0'), uq(1, '\1');
  u64(eq, 2);
  u64(uq, 2);
  u64(eq, 3);
  eq += "ann";
  u64(eq, 2);
  eq += id(kA) + id(kB);
  u64(eq, 1);
  eq += "b";
  u64(eq, 0);
  u64(uq, 3);
  uq += "ann" + id(kA);
  u64(uq, 1);
  uq += "b" + id(kB);
  put("legacy_property_sidecar_fuzz", "equality", eq);
  put("legacy_property_sidecar_fuzz", "unique", uq);
  put("legacy_property_sidecar_fuzz", "empty", std::string(9, '\0'));
}

void write_edge_seeds() {
  EdgeSstWriterOptions o;
  o.edge_type = "KNOWS";
  o.property_names = {"w"};
  auto w = EdgeSstWriter::create(o);
  for (uint8_t k = 0; k < 6; ++k) {
    for (uint8_t p = 0; p < (k == 2 ? 40 : 2); ++p) {
      EdgeSstRecord r;
      r.key[0] = k;
      r.partner[k == 2 ? 0 : 15] = static_cast<uint8_t>(p * 5 + 1);
      r.lsn = 10u * k + p;
      r.tombstone = p == 1;
      r.overflow_json = "{\"n\":1}";
      r.property_values = {p % 2 ? std::optional<std::string>("2.5") : std::nullopt};
      if (!w.push_edge(r)) return;
    }
  }
  auto out = std::move(w).finish();
  if (!out) return;
  std::string table = out->header;
  for (const SpoolFile& f : out->files) table += spool_text(f);
  put("edge_sst_fuzz", "whole", std::string(1, '\0') + table);
  put("edge_sst_fuzz", "paged", std::string(1, '\1') + table);
  // u32 rows, u8 compressed (0), then a raw page of two rows: absent, "ab".
  const std::string page = std::string("\x02\0\0\0\0", 5) + std::string("\x02\0\0\0\0\x01\x02\0\0\0ab", 12);
  put("edge_sst_fuzz", "page", std::string(1, '\2') + page);
  std::string block;
  PartnerBlock::encode(block, std::string(16, '\1') + std::string(16, '\2'), true);
  put("edge_sst_fuzz", "split_block", std::string(1, '\2') + block);
}

// A text v3 object from the external builder (several terms, a phrase, CJK,
// a document without tokens), and its first posting and dictionary blocks
// raw, for the block decoders.
void write_text_v3_seeds() {
  TextIndexDescriptor index{"docs", "Doc", {"body"}};
  auto builder = text_v3::TextV3ExternalBuilder::create(index, LabelDict{}, 1 << 20,
                                                        [](const char*) { return std::optional<std::string>(); });
  if (!builder) return;
  const char* texts[] = {"the quick brown fox", "東京タワー and the fox", "...", "quick quick data fox"};
  for (int i = 0; i < 4; ++i) {
    Uuid::Bytes id = kA.bytes();
    id[15] = static_cast<uint8_t>(i);
    if (!builder->push(NodeId(id), {}, PropertyMap{{"body", Value::str(texts[i])}}, "Doc")) return;
  }
  auto out = text_v3::finish_text_v3(std::move(*builder));
  if (!out || !*out) return;
  std::string object((*out)->length, '\0');
  if (!search::read_exact((*out)->file.fd(), {reinterpret_cast<uint8_t*>(object.data()), object.size()})) return;
  put("text_v3_fuzz", "object", object);
  auto whole = text_v3::decode_whole(object);
  if (!whole || whole->footer.dictionary_blocks.empty()) return;
  const auto& dir = whole->footer.dictionary_blocks.front();
  const uint64_t footer_offset = object.size() - 20 - byte_codec::load_u64_le(
                                     reinterpret_cast<const uint8_t*>(object.data()) + object.size() - 20);
  auto dictionary = text_v3::read_block_from_bytes("dictionary", object, dir.block, footer_offset);
  if (!dictionary) return;
  put("text_v3_fuzz", "dictionary_block", *dictionary);
  auto entries = text_v3::decode_dictionary_block(*dictionary);
  if (!entries || entries->empty() || entries->front().posting_blocks.empty()) return;
  auto posting =
      text_v3::read_block_from_bytes("posting", object, entries->front().posting_blocks.front().block, footer_offset);
  if (posting) put("text_v3_fuzz", "posting_block", *posting);
}

// A small vector delta segment whose footer agrees with itself; its page
// blocks hold raw page bytes so the fuzz target can decode them directly.
// Then postings: the mode byte 1, rows and cardinality as u64, the dense
// flag byte, the bytes.
void write_vector_v6_seeds() {
  using namespace vector_v6;
  auto id = [](uint8_t i) {
    Uuid::Bytes b = kA.bytes();
    b[15] = i;
    return NodeId(b);
  };
  Footer f;
  auto& vt = f.binding.version_table;
  vt = {8, 160 + 48 * 3 + 80, 3, 2, 1, 1, id(1), id(3), 4, 9, 77};
  f.dimension = 2;
  f.metric = 0;
  f.live_delta = 1;
  std::string object(kMagic);
  object.resize(8 + vt.length, '\0');
  auto add_block = [&](const std::vector<uint8_t>& raw) {
    search::SearchBlockRef b{object.size(), static_cast<uint32_t>(raw.size()), static_cast<uint32_t>(raw.size()),
                             checksum::crc32(raw), checksum::xxh3_64_nonzero(raw)};
    object.append(raw.begin(), raw.end());
    return b;
  };
  std::vector<VectorRow> rows = {{id(1), 4, 11, {0.5f, -1.0f}}, {id(2), 9, 12, {2.0f, 0.0f}}};
  f.pages.push_back(VectorPageRef{0, 2, id(1), id(2), 4, 9, add_block(encode_page(2, rows))});
  search::FilterPropertyEntry color{"color", 2, {}};
  color.values.push_back({NativeFilterValue(std::string("blue")), 2, search::FilterPostingEncoding::Dense,
                          add_block({3, 0, 0, 0, 0, 0, 0, 0})});
  color.values.push_back({NativeFilterValue(std::string("red")), 1, search::FilterPostingEncoding::Sparse,
                          add_block({1})});
  f.filters = {color};
  SearchSegmentRef& seg = f.binding.segment;
  seg.format = SearchSegmentFormat::VectorV6;
  seg.min_lsn = 4;
  seg.max_lsn = 9;
  seg.mutation_count = 3;
  seg.live_payload_count = 2;
  seg.suppress_count = 1;
  seg.complete_filter_properties = {"color"};
  seg.stats = SearchSegmentStats{SearchSegmentStats::Vector{SearchStatCount{SearchStatCount::Delta{1}}}};
  seg.content_xxh3 = content_digest(vt, f.dimension, f.metric, f.live_delta, f.pages, f.filters).value_or(1);
  f.binding.generation_id = Uuid::from_bytes(kB.bytes());
  f.binding.index_name = "emb";
  f.binding.catalog_signature = "sig";
  if (auto footer = encode_footer(f)) {
    object.append(footer->begin(), footer->end());
    auto t = encode_trailer(footer->size(), checksum::crc32(*footer));
    object.append(t.begin(), t.end());
    put("vector_v6_fuzz", "segment", std::string(1, '\0') + object);
  }
  auto posting = [](uint64_t rows, const std::vector<uint64_t>& ordinals) {
    PostingBuilder b(rows);
    for (uint64_t o : ordinals) (void)b.add(o);
    byte_codec::ByteWriter w;
    w.u8(1);
    w.u64(rows);
    w.u64(b.cardinality());
    w.u8(b.dense() ? 1 : 0);
    w.raw(std::span<const uint8_t>(b.bytes()));
    return std::string(reinterpret_cast<const char*>(w.data().data()), w.size());
  };
  // A segment from the builder: compressed pages, both posting forms, a
  // suppression.
  VectorIndexDescriptor d;
  d.name = "emb";
  d.dim = 3;
  d.r = 8;
  d.l_build = 16;
  d.alpha = 1.2f;
  SearchLsmState state;
  state.index_name = "emb";
  state.catalog_signature = "sig";
  state.generation_id = Uuid::from_bytes(kB.bytes());
  BuildSettings settings;
  settings.max_rows_per_page = 4;
  if (auto builder = VectorV6ExternalBuilder::create(d, state, {{{1, 2}}, {"genre", "year"}, Uuid::from_bytes(kA.bytes())},
                                                     settings)) {
    for (uint8_t i = 1; i <= 10; ++i) {
      VectorPayload p{{float(i), -0.5f, 2.0f}, {{"genre", NativeFilterValue(std::string(i % 3 ? "jazz" : "rock"))}}};
      if (i % 2) p.filters.emplace("year", NativeFilterValue(int64_t{1990 + i}));
      VectorMutation m{id(i), i, std::nullopt, p};
      if (i == 5) std::swap(m.before, m.after);
      (void)builder->push(std::move(m));
    }
    if (auto out = std::move(*builder).finish(); out && *out) {
      std::string bytes((*out)->length, '\0');
      if (search::pread_exact((*out)->file.fd(), 0, {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()})) {
        put("vector_v6_fuzz", "built_segment", std::string(1, '\0') + bytes);
      }
    }
  }
  put("vector_v6_fuzz", "sparse", posting(1000, {3, 130, 131}));
  put("vector_v6_fuzz", "dense", posting(65, {0, 1, 2, 3, 4, 5, 6, 7, 64}));
}


void write_vector_v5_seeds() {
  auto id = [](uint8_t i) {
    Uuid::Bytes b = kA.bytes();
    b[15] = i;
    return NodeId(b);
  };
  const fs::path dir = fs::temp_directory_path() / "velk-v5-seeds";
  fs::create_directories(dir);
  auto builder = VectorV5ExternalBuilder::create({dir, 1 << 20, 16});
  if (!builder) return;
  std::string first_payload;
  for (uint8_t i = 1; i <= 40; ++i) {
    std::map<std::string, Value> filters{{"flag", i % 5 ? Value::boolean(i % 2) : Value::null()},
                                         {"name", Value::str(i % 3 ? "a" : "b")}};
    const std::vector<float> v{static_cast<float>(i % 7), static_cast<float>(i % 4) - 1.5f, 0.25f * i};
    (void)builder->push_row(id(i), v, filters);
  }
  VectorIndexDescriptor d;
  d.dim = 3;
  d.metric = VectorMetric::Euclidean;
  auto out = VectorV5ExternalBuilder::finish(std::move(*builder), d, {8, 4, 3});
  if (out && *out) {
    std::string object((*out)->object_len, '\0');
    if ((*out)->object.read_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(object.data()), object.size()))) {
      put("vector_v5_fuzz", "object", std::string(1, '\0') + object);
    }
  }
  vector_v5::NavigationPage page;
  page.node_ids = {id(1), id(2)};
  page.codes = {1, -2, 3, 4};
  page.scales = {0.5f, 0.25f};
  page.filters["flag"]["b:1"] = {2};
  byte_codec::ByteWriter w;
  vector_v5::encode_navigation_page(w, page);
  put("vector_v5_fuzz", "navigation", std::string(1, '\1') + std::string(w.data().begin(), w.data().end()));
  byte_codec::ByteWriter row;
  row.raw(id(1).bytes());
  row.f32(1.0f);
  row.f32(-2.0f);
  row.u32(1);
  row.u32(4);
  row.raw(std::string_view("flag"));
  row.u32(3);
  row.raw(std::string_view("b:1"));
  put("vector_v5_fuzz", "spool_row", std::string("\2\2") + std::string(row.data().begin(), row.data().end()));
  byte_codec::ByteWriter g;
  g.raw(std::string_view("VELKVG04"));
  g.u32(2);
  g.str("cosine");
  g.u64(3);
  for (uint8_t i = 1; i <= 3; ++i) g.raw(id(i).bytes());
  g.u32(0);
  g.u64(3);
  for (int i = 0; i < 3; ++i) {
    g.u64(2);
    g.f32(1.0f + i);
    g.f32(0.5f);
  }
  g.u64(3);
  g.u64(2);
  g.u32(1);
  g.u32(2);
  g.u64(1);
  g.u32(0);
  g.u64(1);
  g.u32(0);
  g.u32(0);
  g.u64(1);
  g.str("flag");
  g.u64(2);
  g.str("b:0");
  g.u32(1);
  g.u64(1);
  g.u64(5);
  g.str("b:1");
  g.u32(0);
  g.u64(1);
  g.u32(1);
  put("vector_v5_fuzz", "graph", std::string(1, '\3') + std::string(g.data().begin(), g.data().end()));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];

  // Cypher: hand-written statements over the grammar's main shapes.
  const char* statements[] = {
      "MATCH (a:Person {name: 'Ann'})-[:KNOWS*1..3]->(b) WHERE b.age > 30 RETURN b.name AS n ORDER BY n LIMIT 5",
      "UNWIND $names AS n CREATE (:Person {name: n, tags: [1, 2.5, 'x', null]})",
      "MERGE (p:Person {id: $id}) ON CREATE SET p.created = datetime() ON MATCH SET p.seen = p.seen + 1",
      "OPTIONAL MATCH (a)-[r]-(b) WITH a, count(r) AS c WHERE c > 1 RETURN a, c UNION ALL RETURN 1 AS a, 2 AS c",
      "CALL { MATCH (n) RETURN n } FOREACH (x IN [1,2] | CREATE (:T {v: x})) RETURN CASE WHEN 1 < 2 THEN 'y' ELSE 'n' END",
      "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.name IS UNIQUE",
      "EXPLAIN MATCH p = (a)-[:R]->(b) WHERE a.x STARTS WITH 'q' AND NOT b.y IN [1,2] RETURN [x IN nodes(p) | x.id]",
      "MATCH (n) DETACH DELETE n",
      "RETURN {a: 1, b: [true, false]}, -0x1F, 1e-3, `quoted name`, $param.field[0..2]",
  };
  int i = 0;
  for (const char* s : statements) put("cypher_fuzz", "stmt" + std::to_string(i++), s);

  // Python parameter programs: one opcode byte (mod 15) and its operands
  // each, building the object graph the target converts.
  using namespace std::string_view_literals;
  put("cypher_params_fuzz", "scalars",
      "\x00\x01\x01\x02\x80\x00\x00\x00\x00\x00\x00\x00\x04\x3f\xf8\x00\x00\x00\x00\x00\x00"
      "\x05\x06h\xc3\xa9llo\x06\x02\x00\xff\x0e\x00\x00\x00\x00\x00\x0b\x00\x00\x03\x00\x00\x00"
      "\x00\x00\x00\x00\x01\x05"sv);
  put("cypher_params_fuzz", "self_list", "\x00\x07\x01\x0a"sv);
  put("cypher_params_fuzz", "self_dict", "\x08\x00\x0a\x07\x01"sv);
  put("cypher_params_fuzz", "deep_lists", "\x07\x00\x0b\x28"sv);
  put("cypher_params_fuzz", "deep_dicts", "\x00\x0c\x1f"sv);
  put("cypher_params_fuzz", "shared_map", "\x05\x01k\x02\x00\x00\x00\x00\x00\x00\x00\x07\x08\x01\x0d\x07\x02"sv);
  put("cypher_params_fuzz", "bad_key_and_tuple", "\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00\x08\x01\x00\x09\x01"sv);

  // Repeated pieces: shape byte, little-endian count, the free shape's piece.
  auto repeat = [](uint8_t shape, uint16_t count, std::string_view piece) {
    std::string input{static_cast<char>(shape), static_cast<char>(count & 0xff), static_cast<char>(count >> 8)};
    return input + std::string(piece);
  };
  const uint16_t counts[] = {3, 2046, 2048};
  for (uint8_t shape = 1; shape < 13; ++shape) {
    for (uint16_t count : counts) {
      put("cypher_repeat_fuzz", "shape" + std::to_string(shape) + "_" + std::to_string(count), repeat(shape, count, ""));
    }
  }
  put("cypher_repeat_fuzz", "free_with", repeat(0, 2000, "WITH 1 AS x "));
  put("cypher_repeat_fuzz", "free_unwind", repeat(0, 30, "UNWIND range(1, 3) AS y "));

  // JSON documents for the reader.
  put("json_reader_fuzz", "object", R"({"a":[1,-2,3.5e10,true,false,null],"b":{"c":"\u00e9\n\"x\""},"d":18446744073709551615})");
  put("json_reader_fuzz", "nested", "[[[[{\"k\":[[]]}]]]]");
  put("json_reader_fuzz", "scalar", "-0.0");

  // Tagged values and write records.
  const PropertyMap props = sample_properties();
  for (const auto& [name, value] : props) put("value_json_fuzz", "value_" + name, value.to_json_string());
  NodeWriteRecord node{props, 3, {0, 2}};
  put("value_json_fuzz", "node_record", **node.to_json());
  put("value_json_fuzz", "node_record_array", R"([{"a":1},4,[1,2]])");
  put("value_json_fuzz", "edge_record", **encode_edge_write_record(PropertyMap{{"w", Value::f64(0.5)}}, 1));

  // Manifest and pointer.
  const Manifest m = sample_manifest();
  put("manifest_fuzz", "manifest", *m.to_json());
  put("manifest_fuzz", "manifest_empty", *Manifest{}.to_json());
  put("manifest_fuzz", "pointer", ManifestPointer{7, 3, "ns/manifest/0000000007.json"}.to_json());

  // WAL entries and a segment; the segment targets take a leading mode byte.
  const std::vector<WalEntry> entries = sample_entries();
  std::vector<WalRecord> records;
  i = 0;
  for (const auto& e : entries) {
    const Bytes b = e.encode();
    put("wal_entry_fuzz", "entry" + std::to_string(i++), b.view());
    records.push_back(WalRecord{e.lsn, SharedSlice(b)});
  }
  const std::string segment = *wal::encode_segment(records);
  put("wal_segment_fuzz", "segment", std::string(1, '\0') + segment);
  put("wal_segment_fuzz", "segment_repair",
      std::string(1, '\1') + segment.substr(0, segment.size() - wal::kFooterSize));

  // A memtable snapshot bound to two segments.
  std::vector<SnapshotEntry> snap_entries;
  for (const auto& e : entries) snap_entries.push_back(SnapshotEntry{e.key, e.lsn, e.op});
  const std::vector<WalSegmentDescriptor> segs = m.wal_segments;
  const std::string snap = MemtableSnapshot::from_entries(snap_entries, segs).encode(segs);
  put("memtable_snapshot_fuzz", "snapshot", std::string(1, '\0') + snap);
  put("memtable_snapshot_fuzz", "snapshot_repair", std::string(1, '\1') + snap.substr(0, snap.size() - 8));

  // Texts from outside.
  const char* texts[] = {"AAEC/w==", "aGVsbG8=", "2024-05-06T07:08:09.123+02:00", "1990-12-31T23:59:60Z",
                         "+12345-01-01T00:00:00Z", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "{67E55044-10B1-426F-9247-BB680E5FE0C8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  i = 0;
  for (const char* t : texts) put("text_parsers_fuzz", "text" + std::to_string(i++), t);

  // A small sketch with a few registers set.
  HllSketch sk;
  sk.precision = 4;
  sk.registers.assign(16, 0);
  sk.registers[3] = 5;
  sk.registers[9] = 1;
  const auto skb = sk.encode();
  put("hll_sketch_fuzz", "p4", std::string_view(reinterpret_cast<const char*>(skb.data()), skb.size()));

  // A node property pages object with two pages of one property, and its values.
  {
    NodePropertyLimits limits;
    limits.page_target_bytes = 200;
    auto w = NodePropertyPagesWriter::create(limits, kB.bytes());
    const PropertyMap props = sample_properties();
    (void)w->push_rows(kA.bytes(), 0, props);
    (void)w->push_rows(kB.bytes(), 1, PropertyMap{{"age", Value::null()}, {"name", Value::str("Bo")}});
    auto out = std::move(*w).finish();
    put("node_property_pages_fuzz", "object", *std::move(*out).into_bytes());
    for (const auto& [name, value] : props) {
      std::string bytes;
      uint64_t elements = 0;
      if (!NodePropertyPages::measure_value(value, 0, elements, limits)) continue;
      ChecksumWriter cw([&](std::span<const uint8_t> b) -> StorageResult<void> {
        bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      });
      (void)NodePropertyPages::write_value(value, cw);
      put("node_property_value_fuzz", name, bytes);
    }
  }

  // A bloom sidecar with a few keys, exact records of each encoding, and a
  // small node table with declared columns.
  BloomFilter bloom = BloomFilter::with_capacity(40, 10);
  bloom.insert(kA.bytes());
  bloom.insert(kB.bytes());
  const auto bb = bloom.encode();
  put("bloom_filter_fuzz", "two", std::string_view(reinterpret_cast<const char*>(bb.data()), bb.size()));
  NodeWriteRecord rec{sample_properties(), 2, {0, 1}};
  const SharedBytes payload = *rec.to_json();
  const std::string repeated(2000, 'r');
  i = 0;
  for (const SharedBytes& p : std::initializer_list<SharedBytes>{SharedBytes(), payload, SharedBytes(repeated)}) {
    const auto r = *exact_node_record::encode(NodeSstRow{p, kA, 9});
    put("exact_node_record_fuzz", "rec" + std::to_string(i++), std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
  }
  // Edge-point records: a tombstone, a live edge with overflow and declared
  // values, and one without properties.
  {
    const EdgePointSidecarLimits none;
    const std::optional<std::string> overflow = "{\"note\":\"x\",\"tags\":[1,2.5,\"z\"]}";
    const std::pair<const char*, StorageResult<std::string>> records[] = {
        {"tombstone", build_edge_point_record(3, true, std::nullopt, {}, {}, none, "R")},
        {"live", build_edge_point_record(7, false, overflow, {"w"}, {std::string("42")}, none, "R")},
        {"empty", build_edge_point_record(9, false, std::nullopt, {}, {}, none, "R")},
    };
    for (const auto& [name, r] : records) {
      if (r) put("edge_point_record_fuzz", name, *r);
    }
  }
  {
    const LabelDef label{"L", {{"age", DataTypeKind::Int64}, {"emb", DataType::float_vector(2)},
                               {"q", DataType::int8_vector(2)}, {"j", DataTypeKind::Json}}};
    NodeSstWriterOptions o;
    o.row_group_rows = 2;
    auto w = *NodeSstWriter::create(label, o, 10);
    w->push(NodeSstRow{*NodeWriteRecord{PropertyMap{{"age", Value::i64(4)}, {"emb", Value::vec({1, 2})},
                                                    {"j", Value::str("x")}, {"z", Value::i64(1)}},
                                        1, {0}}.to_json(),
                       kA, 1});
    w->push(NodeSstRow{nullptr, kB, 2});
    auto out = *NodeSstWriter::finish(std::move(w));
    put("node_sst_fuzz", "small", out.bytes.view());
  }

  // A listing answer as the object stores send it.
  put("cloud_xml_fuzz", "list",
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<ListBucketResult xmlns="urn:velk:test"><Name>b</Name>)"
      R"(<Contents><Key>ns/a&amp;b.wal</Key><Size>12</Size><ETag>&quot;x&quot;</ETag></Contents>)"
      R"(<IsTruncated>false</IsTruncated><!-- c --><![CDATA[<raw>]]></ListBucketResult>)");
  write_index_seeds();
  write_legacy_sidecar_seeds();

  put("cloud_xml_fuzz", "error", "<Error><Code>NoSuchKey</Code><Message>gone &#x41;&#66;</Message></Error>");

  // A text v4 segment with postings, a phrase-worthy text and filters.
  text_v4::TextV4SegmentSetup setup;
  setup.lineage = {Uuid::from_bytes(std::span<const uint8_t, 16>(kA.bytes())), "docs", "search-lsm-v1:docs", true};
  setup.sst_id = Uuid::from_bytes(std::span<const uint8_t, 16>(kB.bytes()));
  setup.event_ranges = {{1, 3}};
  setup.filter_properties = {"color", "rank"};
  std::vector<text_v4::TextV4SegmentEntry> muts;
  const char* segment_texts[] = {"the quick brown fox", "東京タワー and the fox", "quick quick data"};
  for (int i = 0; i < 3; ++i) {
    text_v4::TextV4TokenPayload p;
    p.tokens = text::tokenize(segment_texts[i]);
    p.filters = {{"color", NativeFilterValue(NativeFilterValue::Payload(std::string(i % 2 ? "red" : "blue")))},
                 {"rank", NativeFilterValue(NativeFilterValue::Payload(int64_t{i}))}};
    p.fingerprint = 100 + i;
    Uuid::Bytes id = kA.bytes();
    id[15] = static_cast<uint8_t>(i);
    muts.push_back({NodeId(id), static_cast<uint64_t>(10 + i), std::move(p)});
  }
  if (auto seg = text_v4::write_segment(setup, muts); seg && *seg) put("search_segment_fuzz", "segment", (*seg)->object);
  write_barrier_seeds();
  write_vector_v6_seeds();
  write_vector_v5_seeds();
  write_edge_seeds();
  write_text_v3_seeds();
  return 0;
}
