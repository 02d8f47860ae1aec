#include "storage/lsm/flush_edge_tables.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "core/timestamp.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/paged_edge_reader.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

// Runs of equal neighbours among `n` items in order (at least one).
template <class Differ>
uint64_t count_runs(size_t n, Differ differ) {
  uint64_t runs = 1;
  for (size_t i = 1; i < n; ++i) runs += differ(i - 1, i);
  return runs;
}

uint64_t distinct_keys(std::span<const EdgeSstRecord> rows) {
  return count_runs(rows.size(), [&](size_t a, size_t b) { return rows[a].key != rows[b].key; });
}

// Distinct destinations of forward rows taken in inverse order.
uint64_t distinct_partners(std::span<const EdgeSstRecord> rows, std::span<const size_t> order) {
  return count_runs(order.size(), [&](size_t a, size_t b) { return rows[order[a]].partner != rows[order[b]].partner; });
}

}  // namespace

std::string_view EdgeTextArena::keep(std::string_view text) {
  if (text.empty()) return {};
  kept_ += text.size();
  if (text.size() > room_) {
    if (text.size() > kOwnBlockBytes) {
      // Its own block: the chunk being filled keeps its room.
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      reserved_ += text.size();
      std::memcpy(chunks_.back().get(), text.data(), text.size());
      return std::string_view(chunks_.back().get(), text.size());
    }
    // Doubling: a small part's texts leave at most as much room unused as
    // they fill, a large part's at most one chunk.
    last_chunk_ = last_chunk_ ? std::min(last_chunk_ * 2, kChunkBytes) : kFirstChunkBytes;
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(last_chunk_));
    reserved_ += last_chunk_;
    next_ = chunks_.back().get();
    room_ = last_chunk_;
  }
  std::memcpy(next_, text.data(), text.size());
  const std::string_view out(next_, text.size());
  next_ += text.size();
  room_ -= text.size();
  return out;
}

const char* edge_direction_word(EdgeSstDirection d) {
  return d == EdgeSstDirection::Forward ? "edges-fwd" : "edges-inv";
}

EdgeTableNames edge_table_names(const Uuid& id, EdgeSstDirection direction, std::string_view edge_type,
                                bool has_point_sidecar) {
  const std::string text = id.to_string();
  const char* dir = edge_direction_word(direction);
  const std::string type_part = paths::object_name_part(edge_type);
  return EdgeTableNames{fmt::format("{}-{}-{}.{}csr", text, dir, type_part, has_point_sidecar ? "ep." : ""),
                        fmt::format("{}-{}-{}.epidx", text, dir, type_part)};
}

namespace {

// Decodes entries [begin, end) into rows at the same positions of `out`.
struct EdgeRowsPart {
  std::optional<StorageError> error;
  bool any_live = false;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
};

constexpr size_t kPayloadPrefetchRows = 8;

// With `OverflowOnly` (no declared names) only each row's overflow text is
// written, to `overflow_out`; its place, LSN and tombstone stay in the entry.
template <bool OverflowOnly>
EdgeRowsPart decode_edge_rows(std::span<const std::string_view> names, std::span<const FlushEdgeEntry> entries,
                              std::span<EdgeSstRecord> out, std::span<std::string_view> overflow_out,
                              EdgeTextArena& texts, bool simple_rows) {
  EdgeRowsPart part;
  // Texts are written here and kept at their own length: a row's texts live
  // until both tables are written, and rounding each up to a larger buffer
  // cost more memory (and page faults) than the rows themselves.
  std::string text;
  text.reserve(256);
  auto kept = [&text] { return std::string(text.data(), text.size()); };
  // Overflow texts are copied in row order into the part's arena: the passes
  // over the rows then read them in order, where the payloads lie in commit
  // order (a miss each), and without a heap string per row.
  auto kept_overflow = [&texts](std::string_view t) { return EdgeOverflowText::borrow(texts.keep(t)); };
  auto put_overflow = [&](size_t i, std::string_view t) {
    if constexpr (OverflowOnly) {
      overflow_out[i] = *kept_overflow(t);
    } else {
      out[i].overflow_json = kept_overflow(t);
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries come in key order, their payloads in commit order: each is a
    // cache miss unless asked for ahead. (Written here, not in a helper:
    // the compiler drops a call to a function that only prefetches.)
    if (i + kPayloadPrefetchRows < entries.size()) {
      if (const char* ahead = entries[i + kPayloadPrefetchRows].payload.data()) {
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
    }
    const FlushEdgeEntry& e = entries[i];
    if constexpr (!OverflowOnly) {
      EdgeSstRecord& row = out[i];
      row.property_values.resize(names.size());
      row.key = e.src.bytes();
      row.partner = e.dst.bytes();
      row.lsn = e.lsn;
      row.tombstone = e.is_tombstone();
    }
    if (e.is_tombstone()) continue;
    const auto note_version = [&part](uint64_t v) {
      part.schema_version_min = part.any_live ? std::min(part.schema_version_min, v) : v;
      part.schema_version_max = part.any_live ? std::max(part.schema_version_max, v) : v;
      part.any_live = true;
    };
    // With nothing declared the overflow object is the record's properties
    // as written: taken from the record when it is in the form it would be
    // written again in, rather than decoded and written anew.
    if (names.empty() && !simple_rows) {
      if (const std::optional<PlainEdgeRecord> plain = plain_edge_record(e.payload.view())) {
        if (plain->properties_json != "{}") put_overflow(i, plain->properties_json);
        note_version(plain->schema_version);
        continue;
      }
    }
    auto record = EdgeWriteRecord::from_json(*e.payload);
    if (!record) {
      part.error = StorageError(std::move(record).error());
      return part;
    }
    if (names.empty()) {
      // Nothing declared: the overflow object is the whole map, written as
      // it is rather than copied entry by entry into a new one.
      if (!record->properties.empty()) {
        text.clear();
        record->properties.to_json(text);
        put_overflow(i, text);
      }
    } else if constexpr (!OverflowOnly) {
      EdgeSstRecord& row = out[i];
      std::vector<PropertyMap::Entry> rest;
      for (const PropertyMap::Entry& entry : record->properties) {
        auto slot = std::find(names.begin(), names.end(), entry.first);
        if (slot == names.end()) {
          rest.push_back(entry);
          continue;
        }
        text.clear();
        entry.second.to_json(text);
        row.property_values[slot - names.begin()] = kept();
      }
      if (!rest.empty()) {
        text.clear();
        PropertyMap::from_entries(std::move(rest)).to_json(text);
        row.overflow_json = kept_overflow(text);
      }
    }
    note_version(record->schema_version);
  }
  return part;
}

// Types from this many edges are decoded in parts at once.
constexpr size_t kEdgeRowsPerPart = 4096;

}  // namespace

namespace {

template <bool OverflowOnly>
StorageResult<FlushEdgeRows> decode_edge_rows_in_parts(std::span<const std::string_view> names,
                                                       std::span<const FlushEdgeEntry> entries, runtime::Runtime* rt) {
  // VELKDB_SIMPLE_EDGE_ROWS=1 decodes every record, for comparing the roads.
  const bool simple_rows = env::switch_on("VELKDB_SIMPLE_EDGE_ROWS");
  FlushEdgeRows out;
  if constexpr (OverflowOnly) {
    out.overflow.resize(entries.size());
  } else {
    out.rows.resize(entries.size());
  }
  const size_t n = entries.size();
  const size_t parts =
      rt ? std::clamp<size_t>(n / kEdgeRowsPerPart, 1, std::max<size_t>(rt->worker_count(), 1)) : 1;
  std::vector<EdgeRowsPart> done(parts);
  out.texts.resize(parts);
  auto run = [&](size_t p) {
    const size_t begin = n * p / parts, end = n * (p + 1) / parts;
    out.texts[p] = EdgeTextArena();
    std::span<EdgeSstRecord> rows_out;
    std::span<std::string_view> overflow_out;
    if constexpr (OverflowOnly) {
      overflow_out = std::span<std::string_view>(out.overflow).subspan(begin, end - begin);
    } else {
      rows_out = std::span<EdgeSstRecord>(out.rows).subspan(begin, end - begin);
    }
    done[p] = decode_edge_rows<OverflowOnly>(names, entries.subspan(begin, end - begin), rows_out, overflow_out,
                                             out.texts[p], simple_rows);
  };
  {
    // Each part writes only its own rows and slot; all are joined before the
    // rows are read. One no pool thread can take at once (the caller is a
    // pool thread itself), or dropped with the runtime, is decoded here.
    std::vector<std::pair<size_t, runtime::Future<void>>> spawned;
    for (size_t p = 1; p < parts; ++p) spawned.emplace_back(p, rt->spawn_blocking_or_inline([&run, p] { run(p); }));
    run(0);
    for (auto& [p, f] : spawned) {
      if (!f.try_get()) run(p);
    }
  }
  // The first failing entry in order, as one pass over the type meets it.
  bool any_live = false;
  for (EdgeRowsPart& part : done) {
    if (part.error) return std::unexpected(std::move(*part.error));
    if (!part.any_live) continue;
    out.schema_version_min = any_live ? std::min(out.schema_version_min, part.schema_version_min) : part.schema_version_min;
    out.schema_version_max = any_live ? std::max(out.schema_version_max, part.schema_version_max) : part.schema_version_max;
    any_live = true;
  }
  return out;
}

}  // namespace

StorageResult<FlushEdgeRows> flush_edge_rows(const EdgeTypeDef* declared, std::span<const FlushEdgeEntry> entries,
                                             runtime::Runtime* rt) {
  std::vector<std::string_view> names;
  if (declared) {
    for (const PropertyDef& p : declared->properties) names.push_back(p.name);
  }
  return decode_edge_rows_in_parts<false>(names, entries, rt);
}

StorageResult<FlushEdgeRows> flush_edge_overflows(std::span<const FlushEdgeEntry> entries, runtime::Runtime* rt) {
  return decode_edge_rows_in_parts<true>({}, entries, rt);
}

namespace {

// A row's place in the inverse order: its destination and source as
// big-endian halves (integer order is their byte order), then its position.
struct InverseSortKey {
  uint64_t partner_hi, partner_lo, key_hi, key_lo;
  size_t row;
  bool operator<(const InverseSortKey& o) const {
    if (partner_hi != o.partner_hi) return partner_hi < o.partner_hi;
    if (partner_lo != o.partner_lo) return partner_lo < o.partner_lo;
    if (key_hi != o.key_hi) return key_hi < o.key_hi;
    if (key_lo != o.key_lo) return key_lo < o.key_lo;
    return row < o.row;
  }
};

// The same place by destination and position alone: rows in (source,
// destination) order hold the sources of one destination in position
// order, so the position stands for the source in a key of 24 bytes.
struct InversePartnerKey {
  uint64_t partner_hi, partner_lo;
  size_t row;
  bool operator<(const InversePartnerKey& o) const {
    if (partner_hi != o.partner_hi) return partner_hi < o.partner_hi;
    if (partner_lo != o.partner_lo) return partner_lo < o.partner_lo;
    return row < o.row;
  }
};

uint64_t big_endian_half(const EdgeKey& k, size_t at) {
  uint64_t v;
  std::memcpy(&v, k.data() + at, 8);
  return __builtin_bswap64(v);
}

}  // namespace

namespace {

InverseSortKey inverse_sort_key(const EdgeKey& key, const EdgeKey& partner, size_t row) {
  return InverseSortKey{big_endian_half(partner, 0), big_endian_half(partner, 8), big_endian_half(key, 0),
                        big_endian_half(key, 8), row};
}

// Sorts this many rows or more in buckets on the pool.
constexpr size_t kParallelOrderMinRows = 65536;
constexpr size_t kOrderRowsPerBucket = 32768;

// The inverse order of `n` rows whose sort keys `key_at(i)` gives. On the
// pool the keys are spread into buckets between splitters drawn from a
// sample, and each bucket is sorted apart: the keys are unique (the row is
// the last field), so the concatenation is the one sorted order whatever
// the splitters, and no second key array is needed.
template <class Key, class KeyAt>
std::vector<size_t> sorted_inverse_order(size_t n, KeyAt key_at, runtime::Runtime* rt,
                                         uint64_t* distinct_partners = nullptr) {
  std::vector<Key> keys(n);
  const size_t buckets =
      rt && n >= kParallelOrderMinRows ? std::clamp<size_t>(n / kOrderRowsPerBucket, 1, rt->worker_count()) : 1;
  if (buckets < 2) {
    for (size_t i = 0; i < n; ++i) keys[i] = key_at(i);
    std::sort(keys.begin(), keys.end());
  } else {
    std::vector<Key> splitters;
    {
      std::vector<Key> sample;
      const size_t step = std::max<size_t>(n / (buckets * 64), 1);
      for (size_t i = 0; i < n; i += step) sample.push_back(key_at(i));
      std::sort(sample.begin(), sample.end());
      for (size_t b = 1; b < buckets; ++b) splitters.push_back(sample[b * sample.size() / buckets]);
    }
    auto bucket_of = [&](const Key& k) {
      return static_cast<size_t>(std::upper_bound(splitters.begin(), splitters.end(), k) - splitters.begin());
    };
    // Parts count their rows per bucket, then place them at their part's
    // share of each bucket; every slot is written by exactly one part.
    const size_t parts = buckets;
    std::vector<std::vector<size_t>> at(parts, std::vector<size_t>(buckets, 0));
    auto run = [&](auto&& fn) {
      std::vector<std::pair<size_t, runtime::Future<void>>> spawned;
      for (size_t p = 1; p < parts; ++p) spawned.emplace_back(p, rt->spawn_blocking_or_inline([&fn, p] { fn(p); }));
      fn(0);
      for (auto& [p, f] : spawned) {
        if (!f.try_get()) fn(p);
      }
    };
    run([&](size_t p) {
      for (size_t i = n * p / parts, end = n * (p + 1) / parts; i < end; ++i) ++at[p][bucket_of(key_at(i))];
    });
    std::vector<size_t> bucket_begin(buckets + 1, 0);
    size_t next = 0;
    for (size_t b = 0; b < buckets; ++b) {
      bucket_begin[b] = next;
      for (size_t p = 0; p < parts; ++p) next += std::exchange(at[p][b], next);
    }
    bucket_begin[buckets] = n;
    run([&](size_t p) {
      for (size_t i = n * p / parts, end = n * (p + 1) / parts; i < end; ++i) {
        const Key k = key_at(i);
        keys[at[p][bucket_of(k)]++] = k;
      }
    });
    run([&](size_t b) { std::sort(keys.begin() + bucket_begin[b], keys.begin() + bucket_begin[b + 1]); });
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = keys[i].row;
  if (distinct_partners) {
    // Counted over the sorted keys, in memory order, rather than through
    // the order afterwards, which reads the rows at random.
    *distinct_partners = count_runs(n, [&](size_t a, size_t b) {
      return keys[a].partner_hi != keys[b].partner_hi || keys[a].partner_lo != keys[b].partner_lo;
    });
  }
  return order;
}

}  // namespace

std::vector<size_t> inverse_edge_order(std::span<const EdgeSstRecord> rows) {
  // (source, destination) pairs are unique within a type, so the order is
  // total and equals a stable sort of the exchanged rows. Sorted as packed
  // keys rather than positions compared through the rows: the comparisons
  // stay in cache.
  return sorted_inverse_order<InverseSortKey>(
      rows.size(), [rows](size_t i) { return inverse_sort_key(rows[i].key, rows[i].partner, i); }, nullptr);
}

std::vector<size_t> inverse_edge_order(std::span<const FlushEdgeEntry> entries, runtime::Runtime* rt,
                                       uint64_t* distinct_destinations) {
  // Entries come in (source, destination) order; checked, as the shorter
  // key depends on it. VELKDB_INVERSE_ORDER_FULL_KEYS=1 sorts on the
  // destination and source always.
  const bool sources_ascend = std::is_sorted(
      entries.begin(), entries.end(),
      [](const FlushEdgeEntry& a, const FlushEdgeEntry& b) { return compare_keys(a.src.bytes().data(), b.src.bytes().data()) < 0; });
  if (sources_ascend && !env::switch_on("VELKDB_INVERSE_ORDER_FULL_KEYS")) {
    return sorted_inverse_order<InversePartnerKey>(
        entries.size(),
        [entries](size_t i) {
          const EdgeKey& dst = entries[i].dst.bytes();
          return InversePartnerKey{big_endian_half(dst, 0), big_endian_half(dst, 8), i};
        },
        rt, distinct_destinations);
  }
  return sorted_inverse_order<InverseSortKey>(
      entries.size(),
      [entries](size_t i) { return inverse_sort_key(entries[i].src.bytes(), entries[i].dst.bytes(), i); }, rt,
      distinct_destinations);
}

EdgeSstWriterOptions edge_table_writer_options(std::string_view edge_type, const EdgeTypeDef* declared,
                                               uint64_t expected_keys, EdgeSstDirection direction) {
  EdgeSstWriterOptions o;
  o.edge_type = std::string(edge_type);
  if (declared) {
    o.src_label = declared->src_label;
    o.dst_label = declared->dst_label;
    for (const PropertyDef& p : declared->properties) o.property_names.push_back(p.name);
  }
  o.expected_keys = std::max<uint64_t>(expected_keys, 1);
  o.bloom_bits_per_key = 10;
  o.fence_interval = 256;
  o.fence_min_keys = 65536;
  o.compress_property_pages = true;
  o.direction = direction;
  return o;
}

StorageResult<EdgeSstOutput> build_flushed_edge_table(std::string_view edge_type, const EdgeTypeDef* declared,
                                                      std::span<const EdgeSstRecord> rows,
                                                      EdgeSstDirection direction, std::optional<Uuid> id) {
  EdgeSstWriterOptions options = edge_table_writer_options(edge_type, declared, distinct_keys(rows), direction);
  options.uuid = id;
  EdgeSstWriter writer = EdgeSstWriter::create(std::move(options));
  for (const EdgeSstRecord& row : rows) VELK_TRY(writer.push_edge(row));
  return std::move(writer).finish();
}

StorageResult<EdgeSstOutput> build_inverse_edge_table(std::string_view edge_type, const EdgeTypeDef* declared,
                                                      std::span<const EdgeSstRecord> rows,
                                                      std::span<const size_t> order, std::optional<Uuid> id) {
  EdgeSstWriterOptions options =
      edge_table_writer_options(edge_type, declared, distinct_partners(rows, order), EdgeSstDirection::Inverse);
  options.uuid = id;
  EdgeSstWriter writer = EdgeSstWriter::create(std::move(options));
  for (const size_t i : order) VELK_TRY(writer.push_edge(rows[i], rows[i].partner, rows[i].key));
  return std::move(writer).finish();
}

namespace {

// How far ahead rows taken in another order are asked for.
constexpr size_t kOrderedPrefetchRows = 8;

// The first failure a writer fed in steps meets, ranked as one pass meets
// them: by row, then by step within the row.
enum class EdgeFlushStep : uint8_t { Sidecar = 0, Prepare = 1, Topology = 2, Values = 3 };
struct StepFailure {
  size_t row = 0;
  EdgeFlushStep step = EdgeFlushStep::Sidecar;
  StorageError error;
};

void keep_first(std::optional<StepFailure>& first, std::optional<StepFailure> other) {
  if (!other) return;
  if (!first || std::tie(other->row, other->step) < std::tie(first->row, first->step)) first = std::move(other);
}

// Pushes the topology of `entries` taken in `order` (all of them in order
// when empty), key and partner exchanged for the inverse direction.
std::optional<StepFailure> push_entry_topology(EdgeSstWriter& writer, std::span<const FlushEdgeEntry> entries,
                                               std::span<const size_t> order, bool inverse) {
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    // In another order the entries are read at random: each is a cache
    // miss unless asked for ahead.
    if (!order.empty() && i + kOrderedPrefetchRows < n) __builtin_prefetch(&entries[order[i + kOrderedPrefetchRows]]);
    const FlushEdgeEntry& e = entries[order.empty() ? i : order[i]];
    auto pushed = inverse ? writer.push_topology(e.dst.bytes(), e.src.bytes(), e.lsn, e.is_tombstone())
                          : writer.push_topology(e.src.bytes(), e.dst.bytes(), e.lsn, e.is_tombstone());
    if (!pushed) return StepFailure{i, EdgeFlushStep::Topology, std::move(pushed).error()};
  }
  return std::nullopt;
}

// Pushes the values of `rows` taken in `order` (all in order when empty).
std::optional<StepFailure> push_row_values(EdgeSstWriter& writer, std::span<const EdgeSstRecord> rows,
                                           std::span<const size_t> order, bool inverse) {
  const size_t n = rows.size();
  for (size_t i = 0; i < n; ++i) {
    // In another order the rows are read at random: a row is asked for two
    // steps ahead, its overflow text (whose place is in the row) one.
    if (!order.empty() && i + 2 * kOrderedPrefetchRows < n) {
      const char* row = reinterpret_cast<const char*>(&rows[order[i + 2 * kOrderedPrefetchRows]]);
      __builtin_prefetch(row);
      __builtin_prefetch(row + sizeof(EdgeSstRecord) - 1);
    }
    if (!order.empty() && i + kOrderedPrefetchRows < n) {
      if (const auto& text = rows[order[i + kOrderedPrefetchRows]].overflow_json) __builtin_prefetch((*text).data());
    }
    const EdgeSstRecord& r = rows[order.empty() ? i : order[i]];
    auto prepared = inverse ? writer.prepare_values(r, r.partner, r.key) : writer.prepare_values(r, r.key, r.partner);
    if (!prepared) return StepFailure{i, EdgeFlushStep::Prepare, std::move(prepared).error()};
    auto pushed = writer.push_prepared_values(r, std::move(*prepared));
    if (!pushed) return StepFailure{i, EdgeFlushStep::Values, std::move(pushed).error()};
  }
  return std::nullopt;
}

std::optional<std::string_view> overflow_at(std::span<const std::string_view> overflow, size_t i) {
  return overflow[i].data() ? std::optional<std::string_view>(overflow[i]) : std::nullopt;
}

// push_row_values for rows held as their overflow texts alone.
std::optional<StepFailure> push_overflow_values(EdgeSstWriter& writer, std::span<const std::string_view> overflow,
                                                std::span<const size_t> order) {
  const size_t n = overflow.size();
  for (size_t i = 0; i < n; ++i) {
    if (!order.empty() && i + 2 * kOrderedPrefetchRows < n) __builtin_prefetch(&overflow[order[i + 2 * kOrderedPrefetchRows]]);
    if (!order.empty() && i + kOrderedPrefetchRows < n) {
      if (const char* text = overflow[order[i + kOrderedPrefetchRows]].data()) __builtin_prefetch(text);
    }
    auto pushed = writer.push_overflow_values(overflow_at(overflow, order.empty() ? i : order[i]));
    if (!pushed) return StepFailure{i, EdgeFlushStep::Values, std::move(pushed).error()};
  }
  return std::nullopt;
}

uint64_t distinct_sources(std::span<const FlushEdgeEntry> entries) {
  return count_runs(entries.size(), [&](size_t a, size_t b) { return entries[a].src != entries[b].src; });
}

}  // namespace

StorageResult<FlushedEdgeTypeTables> build_edge_type_tables(std::string_view edge_type, const EdgeTypeDef* declared,
                                                            std::span<const FlushEdgeEntry> entries,
                                                            const Uuid& forward_id, const Uuid& inverse_id,
                                                            runtime::Runtime& rt) {
  // The forward writer as build_flushed_edge_table makes it beside its
  // sidecar; the inverse one once its order is known (its filter is sized
  // by the distinct destinations).
  EdgeSstWriterOptions forward_options =
      edge_table_writer_options(edge_type, declared, distinct_sources(entries), EdgeSstDirection::Forward);
  forward_options.uuid = forward_id;
  forward_options.point_sidecar = false;
  const std::vector<std::string> names = forward_options.property_names;
  EdgeSstWriter forward = EdgeSstWriter::create(std::move(forward_options));

  struct InverseStart {
    std::vector<size_t> order;
    std::optional<EdgeSstWriter> writer;
    std::optional<StepFailure> failure;
  };
  auto start_inverse = [&, edge_type = std::string(edge_type)] {
    InverseStart out;
    uint64_t destinations = 0;
    {
      profile::TimedScope timed("flush::edge_inverse_order");
      out.order = inverse_edge_order(entries, &rt, &destinations);
    }
    profile::TimedScope timed("flush::edge_inverse_topology");
    EdgeSstWriterOptions options =
        edge_table_writer_options(edge_type, declared, destinations, EdgeSstDirection::Inverse);
    options.uuid = inverse_id;
    out.writer.emplace(EdgeSstWriter::create(std::move(options)));
    out.failure = push_entry_topology(*out.writer, entries, out.order, true);
    return out;
  };
  auto forward_topology = [&] {
    profile::TimedScope timed("flush::edge_forward_topology");
    return push_entry_topology(forward, entries, {}, false);
  };
  // Every task below is joined before anything returns: they read the
  // entries, the rows and the writers. One dropped with the runtime never
  // ran, and is run here.
  auto inverse_started = rt.spawn_blocking_or_inline(start_inverse);
  auto forward_placed = rt.spawn_blocking_or_inline(forward_topology);
  // Without declared properties a row is its entry and its overflow text, so
  // only the texts are kept rather than a million whole rows.
  // VELKDB_FLUSH_EDGE_WHOLE_ROWS=1 decodes whole rows always.
  const bool overflow_only = names.empty() && !env::switch_on("VELKDB_FLUSH_EDGE_WHOLE_ROWS");
  StorageResult<FlushEdgeRows> decoded = [&] {
    profile::TimedScope timed("flush::edge_rows");
    return overflow_only ? flush_edge_overflows(entries, &rt) : flush_edge_rows(declared, entries, &rt);
  }();
  std::optional<InverseStart> inverse = inverse_started.try_get();
  if (!inverse) inverse = start_inverse();
  std::optional<std::optional<StepFailure>> forward_failure;
  if (!decoded) {
    if (!forward_placed.try_get()) (void)forward_topology();
    return std::unexpected(std::move(decoded).error());
  }
  const std::span<const EdgeSstRecord> rows(decoded->rows);
  const std::span<const std::string_view> overflow(decoded->overflow);

  struct SidecarBuilt {
    std::optional<EdgePointSidecarBuilder> builder;
    std::optional<StepFailure> failure;
  };
  auto build_sidecar = [rows, overflow, entries, overflow_only, &names, edge_type = std::string(edge_type)] {
    profile::TimedScope timed("flush::edge_point_sidecar");
    SidecarBuilt out;
    out.builder.emplace(EdgePointSidecarLimits::from_env(), edge_type, OverflowText::Canonical);
    static const std::vector<std::optional<std::string>> no_values;
    for (size_t i = 0; i < entries.size(); ++i) {
      StorageResult<void> pushed;
      if (overflow_only) {
        const FlushEdgeEntry& e = entries[i];
        pushed = out.builder->push(e.src.bytes(), e.dst.bytes(), e.lsn, e.is_tombstone(), overflow_at(overflow, i),
                                   names, no_values);
      } else {
        const EdgeSstRecord& r = rows[i];
        pushed = out.builder->push(r.key, r.partner, r.lsn, r.tombstone, r.overflow_json, names, r.property_values);
      }
      if (!pushed) {
        out.failure = StepFailure{i, EdgeFlushStep::Sidecar, std::move(pushed).error()};
        break;
      }
    }
    return out;
  };
  auto inverse_values = [&] {
    profile::TimedScope timed("flush::edge_inverse_values");
    return overflow_only ? push_overflow_values(*inverse->writer, overflow, inverse->order)
                         : push_row_values(*inverse->writer, rows, inverse->order, true);
  };
  auto sidecar = rt.spawn_blocking_or_inline(build_sidecar);
  auto inverse_pushed = rt.spawn_blocking_or_inline(inverse_values);
  std::optional<StepFailure> forward_values = [&] {
    profile::TimedScope timed("flush::edge_forward_values");
    return overflow_only ? push_overflow_values(forward, overflow, {}) : push_row_values(forward, rows, {}, false);
  }();
  forward_failure = forward_placed.try_get();
  if (!forward_failure) forward_failure = forward_topology();
  std::optional<SidecarBuilt> built = sidecar.try_get();
  if (!built) built = build_sidecar();
  std::optional<std::optional<StepFailure>> inverse_failure = inverse_pushed.try_get();
  if (!inverse_failure) inverse_failure = inverse_values();

  // The rows are read no more: freeing a million of them took the tail of
  // the build before the tables could go to their uploads, so they go on the
  // pool while the tables are finished, and are joined before this returns
  // (they stay within the type's reservation). VELKDB_FLUSH_EDGE_ROWS_FREED_INLINE=1
  // frees them here.
  auto free_rows = [kept_rows = std::move(decoded->rows), kept_overflow = std::move(decoded->overflow),
                    kept_texts = std::move(decoded->texts)]() mutable {
    std::vector<EdgeSstRecord>().swap(kept_rows);
    std::vector<std::string_view>().swap(kept_overflow);
    std::vector<EdgeTextArena>().swap(kept_texts);
  };
  std::optional<runtime::Future<void>> rows_freed;
  if (env::switch_on("VELKDB_FLUSH_EDGE_ROWS_FREED_INLINE")) {
    free_rows();
  } else {
    rows_freed.emplace(rt.spawn_blocking_or_inline(std::move(free_rows)));
  }
  struct JoinRowsFreed {
    std::optional<runtime::Future<void>>& freed;
    ~JoinRowsFreed() {
      if (freed) (void)freed->try_get();
    }
  } join_rows_freed{rows_freed};

  // The forward table's errors before the inverse one's, as when the two
  // are written one after the other.
  std::optional<StepFailure> first = std::move(built->failure);
  keep_first(first, std::move(*forward_failure));
  keep_first(first, std::move(forward_values));
  if (first) return std::unexpected(std::move(first->error));
  profile::TimedScope timed_finish("flush::edge_finish");
  FlushedEdgeTypeTables out;
  out.forward = VELK_TRY(std::move(forward).finish());
  out.forward.edge_point_sidecar = VELK_TRY(std::move(*built->builder).finish(out.forward.edge_count));
  first = std::move(inverse->failure);
  keep_first(first, std::move(*inverse_failure));
  if (first) return std::unexpected(std::move(first->error));
  out.inverse = VELK_TRY(std::move(*inverse->writer).finish());
  out.schema_version_min = decoded->schema_version_min;
  out.schema_version_max = decoded->schema_version_max;
  return out;
}

SstDescriptor describe_edge_table(const EdgeSstOutput& table, std::string_view edge_type, uint32_t level,
                                  std::string_view name) {
  SstDescriptor d;
  d.id = table.uuid;
  d.kind = table.direction == EdgeSstDirection::Forward ? SstKind::EdgesFwd : SstKind::EdgesInv;
  d.scope = std::string(edge_type);
  d.level = level;
  d.path = fmt::format("sst/level{}/{}", level, name);
  d.created_at = timestamp::now();
  d.size_bytes = table.size;
  d.row_count = table.edge_count;
  d.min_key = table.min_key;
  d.max_key = table.max_key;
  d.min_lsn = table.min_lsn;
  d.max_lsn = table.max_lsn;
  d.kind_specific.value = kind_stats::EdgesStats{table.key_count, table.tombstone_count, table.histogram};
  return d;
}

FlushedSst bind_flushed_edge_table(const StoreHandle& store, std::string_view edge_type, EdgeSstOutput table,
                                   uint64_t schema_version_min, uint64_t schema_version_max) {
  const char* dir = edge_direction_word(table.direction);
  const std::string type_part = paths::object_name_part(edge_type);
  const bool has_point_sidecar = table.edge_point_sidecar.has_value();
  const EdgeTableNames names = edge_table_names(table.uuid, table.direction, edge_type, has_point_sidecar);
  const std::string& name = names.table;

  FlushedSst out;
  if (has_point_sidecar) {
    out.sidecars.push_back(PendingUpload::of(paths::sst_level_dir(store, 0, names.point_sidecar),
                                             ObjectPayload::spooled(std::move(*table.edge_point_sidecar).into_object())));
    table.edge_point_sidecar.reset();
  }
  std::optional<BloomSidecar> bloom = build_bloom_sidecar(store, table.uuid, dir, type_part, table.bloom);

  SstDescriptor& d = out.descriptor;
  d = describe_edge_table(table, edge_type, 0, name);
  d.schema_version_min = schema_version_min;
  d.schema_version_max = schema_version_max;
  if (bloom) {
    d.bloom = std::move(bloom->descriptor);
    out.bloom = std::move(bloom->object);
  }
  out.main = PendingUpload::of(paths::sst_level_dir(store, 0, name),
                               ObjectPayload::spooled(std::move(table).into_object()));
  out.main.uploaded = [store = store.store, path = out.main.path, size = out.main.expected_length](const PutResult& put) {
    hand_over_written_edge_table(store, path, size, put);
  };
  return out;
}

}  // namespace velk
