#include "storage/lsm/flush_table_build.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/lsm/budget_hold.h"
#include "storage/lsm/flush_edge_tables.h"
#include "storage/lsm/flush_sidecars.h"
#include "storage/lsm/node_index_builds.h"
#include "storage/lsm/node_row_sinks.h"
#include "storage/sst/nodes/exact_node_record.h"
#include "storage/sst/nodes/exact_records_ahead.h"
#include "storage/sst/nodes/node_property_limits.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_stats.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

constexpr uint64_t kRowBufferRows = 16384;

// Rows whose exact records are compressed (or whose records are decoded for
// the builds that read them) at once, in parts, before they go to their
// sinks in order.
constexpr size_t kWindowRows = 32768;
constexpr size_t kPartRows = 2048;
// Threads encoding one window of the node locator's exact records.
constexpr size_t kLocatorThreads = 3;

StorageResult<NodeWriteRecord> decode_node(const FlushNodeEntry& e, bool plain) {
  auto parsed = NodeWriteRecord::from_json(*e.payload, plain);
  if (!parsed) return std::unexpected(StorageError(std::move(parsed).error()));
  return std::move(*parsed);
}

// Runs `fn(0)` .. `fn(parts - 1)` here and on the blocking pool and returns
// once all are done. A part no pool thread can take at once runs here (the
// caller is a pool thread itself), as does one dropped with the runtime.
template <class Fn>
void run_parts_on(runtime::Runtime& rt, size_t parts, Fn& fn) {
  std::vector<std::pair<size_t, runtime::Future<void>>> spawned;
  for (size_t p = 1; p < parts; ++p) spawned.emplace_back(p, rt.spawn_blocking_or_inline([&fn, p] { fn(p); }));
  fn(0);
  for (auto& [p, f] : spawned) {
    if (!f.try_get()) fn(p);
  }
}

// The node records decoded once for the builds that read them all (table,
// index builds, property pages), a window of rows at a time, in parts on
// the blocking pool. The first reader to reach a window decodes it; it is
// dropped once every reader has let it go. A reader stays less than
// kLeadWindows ahead of the slowest one running, which bounds what is held.
// Tombstones hold an empty record; a record that does not decode holds its
// error, which each reader meets at its row.
class SharedNodeDecode {
 public:
  using Window = std::vector<StorageResult<NodeWriteRecord>>;
  static constexpr size_t kLeadWindows = 2;

  SharedNodeDecode(std::span<const FlushNodeEntry> nodes, runtime::Runtime& rt, size_t window_rows, size_t readers)
      : nodes_(nodes),
        rt_(rt),
        window_rows_(std::max<size_t>(window_rows, 1)),
        windows_((nodes.size() + window_rows_ - 1) / window_rows_),
        position_(readers, kNotStarted),
        released_(readers, 0) {
    for (Slot& w : windows_) w.holders = readers;
  }

  size_t window_count() const { return windows_.size(); }
  std::span<const FlushNodeEntry> rows_of(size_t w) const {
    return nodes_.subspan(w * window_rows_, std::min(window_rows_, nodes_.size() - w * window_rows_));
  }

  SharedNodeDecode(const SharedNodeDecode&) = delete;
  SharedNodeDecode& operator=(const SharedNodeDecode&) = delete;
  // Joins decodes started ahead that no reader came for (readers that
  // failed or left): they write into the windows.
  ~SharedNodeDecode() {
    for (Slot& slot : windows_) {
      if (slot.ahead) (void)slot.ahead->try_get();
    }
  }

  // Window `w` for `reader`, which takes windows in order. The first reader
  // to reach a window starts decoding the next one on the pool, so readers
  // rarely wait for a decode.
  const Window& acquire(size_t reader, size_t w) {
    // Time held back by slower readers or by another reader's decode.
    static constexpr std::string_view kWaitScopes[] = {"flush::node_wait_table", "flush::node_wait_indexes",
                                                       "flush::node_wait_pages"};
    std::unique_lock lock(mu_);
    std::optional<profile::TimedScope> waited;
    if (reader < std::size(kWaitScopes)) waited.emplace(kWaitScopes[reader]);
    cv_.wait(lock, [&] { return w < slowest_except(reader) + kLeadWindows; });
    // Readers held back by this one may go on.
    position_[reader] = w;
    cv_.notify_all();
    Slot& slot = windows_[w];
    const bool mine = slot.state == State::Absent;
    if (mine) slot.state = State::Decoding;
    const bool start_next = w + 1 < windows_.size() && windows_[w + 1].state == State::Absent;
    if (start_next) windows_[w + 1].state = State::Decoding;
    // Joined by the first reader to need it; one dropped with the runtime
    // never ran, and is decoded here.
    std::optional<runtime::Future<void>> joining = std::exchange(slot.ahead, std::nullopt);
    lock.unlock();
    waited.reset();
    if (start_next) {
      // Taken by a pool thread at once or decoded here (a queued task could
      // wait for a thread forever while readers wait for it).
      auto ahead = rt_.spawn_blocking_or_inline([this, next = w + 1] { publish(next, decode(rows_of(next))); });
      std::lock_guard guard(mu_);
      windows_[w + 1].ahead.emplace(std::move(ahead));
    }
    if (mine) {
      profile::TimedScope timed("flush::node_decode");
      publish(w, decode(rows_of(w)));
    }
    if (joining && !joining->try_get()) publish(w, decode(rows_of(w)));
    lock.lock();
    cv_.wait(lock, [&] { return slot.state == State::Ready; });
    return slot.rows;
  }

  // `reader` is through every window before `end`.
  void release_before(size_t reader, size_t end) {
    std::lock_guard lock(mu_);
    for (size_t w = released_[reader]; w < end && w < windows_.size(); ++w) {
      if (--windows_[w].holders == 0) Window().swap(windows_[w].rows);
    }
    released_[reader] = std::max(released_[reader], end);
  }

  // `reader` reads no more (done or failed): it neither holds nor slows.
  void leave(size_t reader) {
    release_before(reader, windows_.size());
    {
      std::lock_guard lock(mu_);
      position_[reader] = kLeft;
    }
    cv_.notify_all();
  }

 private:
  enum class State { Absent, Decoding, Ready };
  struct Slot {
    State state = State::Absent;
    size_t holders = 0;
    Window rows;
    // The pool task decoding the window ahead of its first reader.
    std::optional<runtime::Future<void>> ahead;
  };
  static constexpr size_t kNotStarted = SIZE_MAX;
  static constexpr size_t kLeft = SIZE_MAX - 1;

  // The window of the slowest other reader running; readers not started
  // (or dropped with the runtime) do not hold the others back.
  size_t slowest_except(size_t reader) const {
    size_t out = windows_.size();
    for (size_t r = 0; r < position_.size(); ++r) {
      if (r != reader && position_[r] != kNotStarted && position_[r] != kLeft) out = std::min(out, position_[r]);
    }
    return out;
  }

  void publish(size_t w, Window rows) {
    {
      std::lock_guard lock(mu_);
      windows_[w].rows = std::move(rows);
      windows_[w].state = State::Ready;
    }
    cv_.notify_all();
  }

  Window decode(std::span<const FlushNodeEntry> rows) {
    Window out(rows.size());
    const bool plain = plain_node_decodes();
    auto part = [&](size_t p) {
      const size_t end = std::min(rows.size(), (p + 1) * kPartRows);
      for (size_t i = p * kPartRows; i < end; ++i) {
        if (!rows[i].is_tombstone()) out[i] = decode_node(rows[i], plain);
      }
    };
    // Parts write only their own rows; all are joined before any is read.
    run_parts_on(rt_, (rows.size() + kPartRows - 1) / kPartRows, part);
    return out;
  }

  std::span<const FlushNodeEntry> nodes_;
  runtime::Runtime& rt_;
  const size_t window_rows_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> windows_;
  std::vector<size_t> position_;
  std::vector<size_t> released_;
};

// One reader's hold on the shared decode: it leaves however it ends.
struct DecodeReader {
  SharedNodeDecode& decode;
  size_t reader;
  ~DecodeReader() { decode.leave(reader); }
};

// The readers of a shared decode.
enum NodeDecodeReader : size_t { kTableReader = 0, kIndexReader = 1, kPagesReader = 2, kNodeDecodeReaders = 3 };

StorageResult<NodeSstOutput> write_nodes_parquet(const FlushBuildInput& input, SharedNodeDecode* shared) {
  profile::TimedScope timed("flush::nodes_table");
  NodeSstWriterOptions options = node_table_writer_options(input.nodes.size());
  // The parallel build runs on the engine's blocking pool, never on Arrow's.
  options.parallel_columns = shared != nullptr;
  options.system_allocator = true;
  options.keep_spool = true;
  // The Parquet writes, the longest part of the flush, run back to back
  // beside the build of the next batch (VELKDB_FLUSH_NODES_WRITE_INLINE=1:
  // each batch built, then written, on this thread).
  options.write_behind = shared != nullptr && !env::exactly_one(std::string(kFlushNodesWriteInlineVar));
  auto writer = VELK_TRY(NodeSstWriter::create(LabelDef{}, options, kRowBufferRows));
  auto write_pending = [&]() -> StorageResult<void> {
    if (auto written = writer->write_batch(); !written) {
      NodeSstWriter::release(std::move(writer));
      return std::unexpected(std::move(written).error());
    }
    return {};
  };
  if (!shared) {
    for (const FlushNodeEntry& e : input.nodes) {
      writer->push(NodeSstRow{e.payload, e.id, e.lsn});
      if (writer->pending_full()) VELK_TRY(write_pending());
    }
    return NodeSstWriter::finish(std::move(writer));
  }
  // Pending rows point into their windows: a window is let go once no row
  // of it is pending. A record that did not decode is parsed again by the
  // writer, which fails with the same error at the same row.
  DecodeReader hold{*shared, kTableReader};
  size_t written_through = 0;
  for (size_t w = 0; w < shared->window_count(); ++w) {
    const SharedNodeDecode::Window& decoded = shared->acquire(kTableReader, w);
    const std::span<const FlushNodeEntry> rows = shared->rows_of(w);
    for (size_t i = 0; i < rows.size(); ++i) {
      const FlushNodeEntry& e = rows[i];
      const NodeWriteRecord* record = !e.is_tombstone() && decoded[i] ? &*decoded[i] : nullptr;
      writer->push(NodeSstRow{e.payload, e.id, e.lsn, record});
      if (writer->pending_full()) {
        VELK_TRY(write_pending());
        written_through = i + 1 == rows.size() ? w + 1 : w;
        shared->release_before(kTableReader, written_through);
      }
    }
  }
  return NodeSstWriter::finish(std::move(writer));
}

// Which of two declarations of one name the index set keeps: a text or
// boolean one, else one whose values the equality index keys (see the
// scratch) over a vector or JSON one.
int declaration_rank(const DataType& t) {
  if (t.kind() == DataTypeKind::Bool || t.kind() == DataTypeKind::Utf8 || t.kind() == DataTypeKind::LargeUtf8) return 2;
  return !t.is_vector() && t.kind() != DataTypeKind::Json ? 1 : 0;
}

// Everything of the Nodes table beside its Parquet file, built beside it:
// the index builds with the per-label statistics, and the access bundle
// (node locator with exact records, property pages). With a runtime the
// file, the index builds and the pages read the records of one shared
// decode.
struct NodeIndexesBuilt {
  NodeIndexBuilds indexes;
  std::vector<PerLabelPropertyStat> stats;
};

// The access bundle's two halves, fed from one NodeAccessSinks on two
// threads (each half owns its members).
struct NodePagesBuilt {
  std::optional<NodePropertyPagesOutput> pages;
};


StorageResult<NodeIndexesBuilt> build_node_indexes(const FlushBuildInput& input, const Uuid& id,
                                                   SharedNodeDecode* shared) {
  profile::TimedScope timed("flush::node_indexes");
  const std::vector<PropertyDefRepr> index_properties = collect_index_property_defs(input.schema);
  NodeIndexScratches scratches = VELK_TRY(NodeIndexScratches::create(index_properties, input.schema.indexes));
  LabelStatsAccumulator stats;
  if (!shared) {
    const bool plain = plain_node_decodes();
    for (const FlushNodeEntry& e : input.nodes) {
      if (e.is_tombstone()) continue;
      const NodeWriteRecord record = VELK_TRY(decode_node(e, plain));
      VELK_TRY(scratches.push_row(e.id, record));
      stats.observe(record.labels, record.properties);
    }
  } else {
    DecodeReader hold{*shared, kIndexReader};
    for (size_t w = 0; w < shared->window_count(); ++w) {
      const SharedNodeDecode::Window& decoded = shared->acquire(kIndexReader, w);
      const std::span<const FlushNodeEntry> rows = shared->rows_of(w);
      for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].is_tombstone()) continue;
        if (!decoded[i]) return std::unexpected(decoded[i].error());
        VELK_TRY(scratches.push_row(rows[i].id, *decoded[i]));
        stats.observe(decoded[i]->labels, decoded[i]->properties);
      }
      shared->release_before(kIndexReader, w + 1);
    }
  }
  NodeIndexesBuilt out;
  out.indexes = VELK_TRY(std::move(scratches).finish(input.store, 0, id, ""));
  std::vector<LabelDef> labels;
  labels.reserve(input.schema.labels.size());
  for (const auto& [label, def] : input.schema.labels) labels.push_back(def);
  out.stats = std::move(stats).build_per_label(labels, input.label_dict);
  return out;
}

StorageResult<NodeLocatorSidecar> build_node_locator(const FlushBuildInput& input, NodeAccessSinks& sinks,
                                                     runtime::Runtime* rt) {
  profile::TimedScope timed("flush::node_locator");
  const std::span<const FlushNodeEntry> nodes(input.nodes);
  const ExactRecordsAhead* ahead = input.exact_ahead.get();
  if (ahead) {
    profile::TimedScope timed_settle("flush::node_locator_settle");
    input.exact_ahead->settle();
  }
  if (!rt || nodes.size() < 2 * kPartRows) {
    std::optional<ExactRecordsAhead::Walk> walk;
    if (ahead) walk.emplace(*ahead);
    for (const FlushNodeEntry& e : nodes) {
      const NodeSstRow row{e.payload, e.id, e.lsn};
      if (const std::span<const uint8_t> record = walk ? walk->find(row) : std::span<const uint8_t>();
          !record.empty()) {
        VELK_TRY(sinks.push_locator_record(e.id, record));
      } else {
        VELK_TRY(sinks.push_locator(row));
      }
    }
    return std::move(sinks.locator).finish();
  }
  // Each record is compressed on its own, so parts give the bytes one
  // encoder would; an encoding error surfaces at its row, after the rows
  // before it were pushed, as in one pass. The next window is encoded while
  // this one is pushed, which is serial. A part's records are packed into
  // one buffer that later windows reuse: a buffer per record cost an
  // allocation each and fresh pages for every window.
  struct EncodedPart {
    std::vector<uint8_t> bytes;
    // End of each record in `bytes`, for the rows before `error`'s.
    std::vector<size_t> ends;
    std::optional<StorageError> error;
  };
  using Encoded = std::vector<EncodedPart>;
  const size_t windows = (nodes.size() + kWindowRows - 1) / kWindowRows;
  auto window_of = [&](size_t w) {
    return nodes.subspan(w * kWindowRows, std::min(kWindowRows, nodes.size() - w * kWindowRows));
  };
  auto encode_window = [&](size_t w, Encoded& exact) {
    const std::span<const FlushNodeEntry> window = window_of(w);
    const size_t parts = (window.size() + kPartRows - 1) / kPartRows;
    exact.resize(std::max(exact.size(), parts));
    auto encode = [&](size_t p) {
      EncodedPart& part = exact[p];
      part.bytes.clear();
      part.ends.clear();
      part.error.reset();
      exact_node_record::Encoder encoder;
      std::optional<ExactRecordsAhead::Walk> walk;
      if (ahead) walk.emplace(*ahead);
      const size_t end = std::min(window.size(), (p + 1) * kPartRows);
      for (size_t i = p * kPartRows; i < end; ++i) {
        const FlushNodeEntry& e = window[i];
        const NodeSstRow row{e.payload, e.id, e.lsn};
        if (const std::span<const uint8_t> record = walk ? walk->find(row) : std::span<const uint8_t>();
            !record.empty()) {
          part.bytes.insert(part.bytes.end(), record.begin(), record.end());
        } else if (auto encoded = encoder.encode_into(row, part.bytes); !encoded) {
          part.error = std::move(encoded).error();
          return;
        }
        part.ends.push_back(part.bytes.size());
      }
    };
    // Parts write only their own entries; all are joined before any is read.
    // A few threads take the parts in turn: the records are off the table's
    // path, and a thread per part only took cores from it.
    const size_t threads = std::min(parts, kLocatorThreads);
    auto take_parts = [&](size_t t) {
      for (size_t p = t; p < parts; p += threads) encode(p);
    };
    run_parts_on(*rt, threads, take_parts);
  };
  Encoded current, next;
  encode_window(0, current);
  for (size_t w = 0; w < windows; ++w) {
    std::optional<runtime::Future<void>> ahead;
    if (w + 1 < windows) {
      ahead.emplace(rt->spawn_blocking_or_inline([&encode_window, &next, w] { encode_window(w + 1, next); }));
    }
    StorageResult<void> pushed = [&]() -> StorageResult<void> {
      profile::TimedScope timed_push("flush::node_locator_push");
      const std::span<const FlushNodeEntry> window = window_of(w);
      const size_t parts = (window.size() + kPartRows - 1) / kPartRows;
      for (size_t p = 0; p < parts; ++p) {
        EncodedPart& part = current[p];
        size_t begin = 0;
        for (size_t k = 0; k < part.ends.size(); ++k) {
          const std::span<const uint8_t> record(part.bytes.data() + begin, part.ends[k] - begin);
          VELK_TRY(sinks.push_locator_record(window[p * kPartRows + k].id, record));
          begin = part.ends[k];
        }
        if (part.error) return std::unexpected(std::move(*part.error));
      }
      return {};
    }();
    // Joined before anything returns: the task writes `next`. One dropped
    // with the runtime never ran, and is encoded here.
    if (ahead && !ahead->try_get()) encode_window(w + 1, next);
    if (!pushed) return std::unexpected(std::move(pushed).error());
    std::swap(current, next);
  }
  profile::TimedScope timed_finish("flush::node_locator_finish");
  return std::move(sinks.locator).finish();
}

StorageResult<NodePagesBuilt> build_node_pages(const FlushBuildInput& input, NodeAccessSinks& sinks, const Uuid& id,
                                               SharedNodeDecode* shared) {
  profile::TimedScope timed("flush::node_pages");
  static const PropertyMap kEmpty;
  if (!shared) {
    const bool plain = plain_node_decodes();
    for (const FlushNodeEntry& e : input.nodes) {
      const NodeSstRow row{e.payload, e.id, e.lsn};
      if (e.is_tombstone()) {
        VELK_TRY(sinks.push_pages(row, kEmpty));
      } else {
        VELK_TRY(sinks.push_pages(row, VELK_TRY(decode_node(e, plain)).properties));
      }
    }
  } else {
    // A payload that does not decode fails at its row, as in one pass.
    DecodeReader hold{*shared, kPagesReader};
    for (size_t w = 0; w < shared->window_count(); ++w) {
      const SharedNodeDecode::Window& decoded = shared->acquire(kPagesReader, w);
      const std::span<const FlushNodeEntry> rows = shared->rows_of(w);
      for (size_t i = 0; i < rows.size(); ++i) {
        const FlushNodeEntry& e = rows[i];
        const NodeSstRow row{e.payload, e.id, e.lsn};
        if (e.is_tombstone()) {
          VELK_TRY(sinks.push_pages(row, kEmpty));
        } else {
          if (!decoded[i]) return std::unexpected(decoded[i].error());
          VELK_TRY(sinks.push_pages(row, decoded[i]->properties));
        }
      }
      shared->release_before(kPagesReader, w + 1);
    }
  }
  NodePagesBuilt out;
  if (sinks.pages) {
    out.pages = VELK_TRY(std::move(*sinks.pages).finish());
    if (Uuid(out.pages->parent_sst_id) != id) {
      return std::unexpected(StorageError::invariant("node property pages are not bound to their Nodes SST"));
    }
  }
  return out;
}

StorageError unbound_pages_error() {
  return StorageError::invariant("node property pages are not bound to their Nodes SST");
}

// The Nodes table from its pieces, with the access bundle already placed as
// objects (some of which may have been handed over).
StorageResult<FlushedSst> assemble_placed_nodes_table(const FlushBuildInput& input, const Uuid& id,
                                                      NodeSstOutput table, NodeIndexesBuilt indexes,
                                                      NodeAccessObjects access) {
  const std::string name = node_sst::flush_object_name(id);
  FlushedSst out;
  SstDescriptor& d = out.descriptor;
  if (auto bloom = build_bloom_sidecar(input.store, id, "nodes", "", table.bloom)) {
    d.bloom = std::move(bloom->descriptor);
    out.bloom = std::move(bloom->object);
  }
  d.unique_property_indices = std::move(indexes.indexes.unique);
  d.equality_property_indices = std::move(indexes.indexes.equality);
  d.composite_equality_indices = std::move(indexes.indexes.composite);
  d.label_index = std::move(indexes.indexes.label_index);
  out.sidecars = std::move(indexes.indexes.uploads);
  for (PendingUpload& u : access.uploads) out.sidecars.push_back(std::move(u));
  d.created_at = timestamp::now();
  d.per_label_property_stats = std::move(indexes.stats);

  d.id = id;
  d.kind = SstKind::Nodes;
  d.level = 0;
  d.path = fmt::format("sst/level0/{}", name);
  describe_nodes_table(d, table);
  d.node_locator = std::move(access.descriptor);
  ObjectPayload payload = ObjectPayload::shared(std::move(table.bytes));
  std::get<SharedChunks>(payload.form).file = std::move(table.spool);
  out.main = PendingUpload::of(paths::sst_level_dir(input.store, 0, name), std::move(payload));
  return out;
}

StorageResult<FlushedSst> assemble_nodes_table(const FlushBuildInput& input, const Uuid& id, NodeSstOutput table,
                                               NodeIndexesBuilt indexes, NodeLocatorSidecar locator,
                                               NodePagesBuilt pages) {
  if (pages.pages && pages.pages->node_count != table.row_count) return std::unexpected(unbound_pages_error());
  NodeAccessObjects access =
      VELK_TRY(node_access_objects(input.store, 0, id, id, std::move(locator), std::move(pages.pages)));
  return assemble_placed_nodes_table(input, id, std::move(table), std::move(indexes), std::move(access));
}

// A Nodes table's finished sidecars go to the flush at once when it takes
// them, so that their uploads overlap the rest of the table's build; what
// it does not take stays in `uploads` for the table.
void hand_over_sidecars(const FlushBuildInput& input, const Uuid& id, std::vector<PendingUpload>& uploads) {
  if (input.table_built && input.sidecars_built && !uploads.empty()) input.sidecars_built(id, uploads);
}

// The property pages bound to their table as soon as they are built.
struct NodePagesPlaced {
  std::optional<NodePropertyPagesDescriptor> descriptor;
  // Empty once handed over.
  std::vector<PendingUpload> uploads;
};

StorageResult<NodePagesPlaced> place_node_pages(const FlushBuildInput& input, const Uuid& id, NodePagesBuilt pages) {
  NodePagesPlaced out;
  if (!pages.pages) return out;
  BoundPropertyPages bound = VELK_TRY(bind_node_property_pages(input.store, 0, id, id, std::move(*pages.pages)));
  out.descriptor = std::move(bound.descriptor);
  out.uploads.push_back(std::move(bound.object));
  hand_over_sidecars(input, id, out.uploads);
  return out;
}

// The parallel build's assembly: the same objects and descriptor as
// assemble_nodes_table, from pieces placed (and perhaps handed over) as
// their builds ended.
StorageResult<FlushedSst> assemble_nodes_table(const FlushBuildInput& input, const Uuid& id, NodeSstOutput table,
                                               NodeIndexesBuilt indexes, NodeAccessObjects access,
                                               NodePagesPlaced pages) {
  if (pages.descriptor && pages.descriptor->node_count != table.row_count) {
    return std::unexpected(unbound_pages_error());
  }
  if (pages.descriptor) access.descriptor.property_pages = std::move(*pages.descriptor);
  for (PendingUpload& u : pages.uploads) access.uploads.push_back(std::move(u));
  return assemble_placed_nodes_table(input, id, std::move(table), std::move(indexes), std::move(access));
}

// The tables of one edge type, forward then inverse.
struct EdgeTypeTables {
  FlushedSst forward;
  FlushedSst inverse;
};

struct EdgeTypeJob {
  std::string_view type;
  std::span<const FlushEdgeEntry> entries;
  const EdgeTypeDef* declared = nullptr;
  Uuid forward_id;
  Uuid inverse_id;
  uint64_t row_bytes = 0;
};

// What one type's decoded rows are charged against the budget: the rows,
// their value slots, the inverse order and at most the payload text again.
uint64_t edge_row_bytes(std::span<const FlushEdgeEntry> entries, const EdgeTypeDef* declared) {
  const uint64_t slots = declared ? declared->properties.size() : 0;
  const uint64_t per_row = sizeof(EdgeSstRecord) + slots * sizeof(std::optional<std::string>) + sizeof(size_t);
  uint64_t n = entries.size() * per_row;
  for (const FlushEdgeEntry& e : entries) n += e.payload ? e.payload->size() : 0;
  return n;
}

// Reservations of decoded edge rows against the build's budget, and of
// threads: at most `slots` types at once. One type larger than the budget
// still runs, alone.
class EdgeRowBudget {
 public:
  EdgeRowBudget(uint64_t budget, uint64_t slots) : budget_(budget), slots_(std::max<uint64_t>(slots, 1)) {}

  // Only the coordinating thread waits here; the tasks that give room back
  // run on the blocking pool, which grows on demand.
  void acquire(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == 0 || (running_ < slots_ && held_ <= budget_ && n <= budget_ - held_); });
    held_ += n;
    ++running_;
    peak_ = std::max(peak_, held_);
  }
  void release(uint64_t n) {
    {
      std::lock_guard lock(mu_);
      held_ -= n;
      --running_;
    }
    cv_.notify_all();
  }
  uint64_t peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const uint64_t budget_;
  const uint64_t slots_;
  uint64_t held_ = 0;
  uint64_t running_ = 0;
  uint64_t peak_ = 0;
};

using Held = BudgetHold<EdgeRowBudget>;

// A finished table goes to the flush at once, so that its uploads overlap
// the tables still being built.
void hand_over(const FlushBuildInput& input, FlushedSst& table) {
  if (input.table_built) input.table_built(table);
}

StorageError dropped_task_error() {
  return StorageError::invariant(fmt::format("flush SST build task failed: {}", "the task was dropped"));
}

// Rows decoded once; the inverse table is written from the same rows in its
// own order. With a runtime, both tables are fed while the rows are decoded
// (build_edge_type_tables), with the same objects as this serial road.
StorageResult<EdgeTypeTables> build_edge_type(const FlushBuildInput& input, const EdgeTypeJob& job,
                                              runtime::Runtime* rt) {
  if (rt) {
    FlushedEdgeTypeTables built = VELK_TRY(
        build_edge_type_tables(job.type, job.declared, job.entries, job.forward_id, job.inverse_id, *rt));
    return EdgeTypeTables{bind_flushed_edge_table(input.store, job.type, std::move(built.forward),
                                                  built.schema_version_min, built.schema_version_max),
                          bind_flushed_edge_table(input.store, job.type, std::move(built.inverse),
                                                  built.schema_version_min, built.schema_version_max)};
  }
  FlushEdgeRows rows = VELK_TRY([&] {
    profile::TimedScope timed("flush::edge_rows");
    return flush_edge_rows(job.declared, job.entries);
  }());
  const std::span<const EdgeSstRecord> view(rows.rows);
  StorageResult<EdgeSstOutput> fwd = [&] {
    profile::TimedScope timed("flush::edge_forward");
    return build_flushed_edge_table(job.type, job.declared, view, EdgeSstDirection::Forward, job.forward_id);
  }();
  if (!fwd) return std::unexpected(std::move(fwd).error());
  StorageResult<EdgeSstOutput> inv = [&]() -> StorageResult<EdgeSstOutput> {
    profile::TimedScope timed("flush::edge_inverse");
    const std::vector<size_t> order = [&] {
      profile::TimedScope timed_order("flush::edge_inverse_order");
      return inverse_edge_order(view);
    }();
    return build_inverse_edge_table(job.type, job.declared, view, order, job.inverse_id);
  }();
  if (!inv) return std::unexpected(std::move(inv).error());
  return EdgeTypeTables{
      bind_flushed_edge_table(input.store, job.type, std::move(*fwd), rows.schema_version_min, rows.schema_version_max),
      bind_flushed_edge_table(input.store, job.type, std::move(*inv), rows.schema_version_min,
                              rows.schema_version_max)};
}

StorageResult<std::vector<FlushedSst>> build_tables(const FlushBuildInput& input, const FlushBuildSettings& settings) {
  const auto next_id = [&] { return settings.next_table_id ? settings.next_table_id() : Uuid::new_v7(); };
  // Ids are taken in table order before anything runs, so that they do not
  // depend on which build finishes first.
  std::optional<Uuid> nodes_id;
  if (!input.nodes.empty()) nodes_id = next_id();
  std::vector<EdgeTypeJob> edge_jobs;
  edge_jobs.reserve(input.edges.size());
  for (const auto& [type, entries] : input.edges) {
    EdgeTypeJob job;
    job.type = type;
    job.entries = entries;
    auto found = input.schema.edge_types.find(type);
    job.declared = found == input.schema.edge_types.end() ? nullptr : &found->second;
    job.forward_id = next_id();
    job.inverse_id = next_id();
    job.row_bytes = edge_row_bytes(entries, job.declared);
    edge_jobs.push_back(job);
  }

  // Tasks go to the blocking pool: a flush must not hold the worker
  // threads that queries wait for. Edge types at once: one per core.
  runtime::Runtime* const pool = settings.parallel ? &runtime::Runtime::current_or_global() : nullptr;
  EdgeRowBudget budget(settings.memory_budget_bytes, pool ? pool->worker_count() : 1);
  uint64_t largest = 0;
  for (const EdgeTypeJob& job : edge_jobs) largest = std::max(largest, job.row_bytes);

  std::vector<FlushedSst> out;
  if (!settings.parallel) {
    if (nodes_id) {
      NodeAccessSinks access = VELK_TRY(NodeAccessSinks::create(*nodes_id));
      NodeSstOutput table = VELK_TRY(write_nodes_parquet(input, nullptr));
      NodeIndexesBuilt indexes = VELK_TRY(build_node_indexes(input, *nodes_id, nullptr));
      NodeLocatorSidecar locator = VELK_TRY(build_node_locator(input, access, nullptr));
      NodePagesBuilt pages = VELK_TRY(build_node_pages(input, access, *nodes_id, nullptr));
      out.push_back(VELK_TRY(assemble_nodes_table(input, *nodes_id, std::move(table), std::move(indexes),
                                                  std::move(locator), std::move(pages))));
      hand_over(input, out.back());
    }
    for (const EdgeTypeJob& job : edge_jobs) {
      budget.acquire(job.row_bytes);
      StorageResult<EdgeTypeTables> tables = build_edge_type(input, job, nullptr);
      budget.release(job.row_bytes);
      if (!tables) return std::unexpected(std::move(tables).error());
      hand_over(input, tables->forward);
      hand_over(input, tables->inverse);
      out.push_back(std::move(tables->forward));
      out.push_back(std::move(tables->inverse));
    }
  } else {
    runtime::Runtime& rt = *pool;
    std::atomic<bool> failed = false;
    // Outlives every task below: they are all joined before this returns.
    std::optional<SharedNodeDecode> decode;
    std::optional<runtime::Future<StorageResult<NodeSstOutput>>> parquet;
    std::optional<runtime::Future<StorageResult<NodeIndexesBuilt>>> indexes;
    std::optional<NodeAccessSinks> access;
    std::optional<runtime::Future<StorageResult<NodeAccessObjects>>> locator;
    std::optional<runtime::Future<StorageResult<NodePagesPlaced>>> pages;
    const auto noting = [&](auto build) {
      return [&failed, build] {
        auto r = build();
        if (!r) failed = true;
        return r;
      };
    };
    if (nodes_id) {
      // The node locator reads the entries alone: it always starts at once.
      access.emplace(VELK_TRY(NodeAccessSinks::create(*nodes_id)));
      locator.emplace(rt.spawn_blocking(
          noting([&input, &sinks = *access, &rt, id = *nodes_id]() -> StorageResult<NodeAccessObjects> {
            NodeAccessObjects placed =
                place_node_locator(input.store, 0, id, VELK_TRY(build_node_locator(input, sinks, &rt)));
            hand_over_sidecars(input, id, placed.uploads);
            return placed;
          })));
    }
    const auto start_nodes = [&] {
      const Uuid id = *nodes_id;
      NodeAccessSinks& sinks = *access;
      decode.emplace(input.nodes, rt, settings.node_decode_window_rows, kNodeDecodeReaders);
      SharedNodeDecode* shared = &*decode;
      parquet.emplace(rt.spawn_blocking(noting([&input, shared] { return write_nodes_parquet(input, shared); })));
      indexes.emplace(rt.spawn_blocking(noting([&input, id, shared]() -> StorageResult<NodeIndexesBuilt> {
        NodeIndexesBuilt built = VELK_TRY(build_node_indexes(input, id, shared));
        hand_over_sidecars(input, id, built.indexes.uploads);
        return built;
      })));
      pages.emplace(rt.spawn_blocking(noting([&input, &sinks, id, shared]() -> StorageResult<NodePagesPlaced> {
        return place_node_pages(input, id, VELK_TRY(build_node_pages(input, sinks, id, shared)));
      })));
    };
    const bool nodes_after_edges =
        !edge_jobs.empty() && settings.nodes_after_edges.value_or(rt.worker_count() <= kNodesAfterEdgesMaxWorkers);
    if (nodes_id && !nodes_after_edges) start_nodes();
    std::vector<runtime::Future<StorageResult<EdgeTypeTables>>> edges;
    edges.reserve(edge_jobs.size());
    for (const EdgeTypeJob& job : edge_jobs) {
      budget.acquire(job.row_bytes);
      // Types after a failure are not started: the build fails anyway, and
      // with the error of the first failing table, as a serial build would.
      if (failed) {
        budget.release(job.row_bytes);
        break;
      }
      edges.push_back(rt.spawn_blocking(
          [&, job, held = Held(budget, job.row_bytes)]() mutable -> StorageResult<EdgeTypeTables> {
            auto r = build_edge_type(input, job, &rt);
            if (!r) failed = true;
            held.release();
            if (r) {
              hand_over(input, r->forward);
              hand_over(input, r->inverse);
            }
            return r;
          }));
    }
    // Started after a failed edge type too: a Nodes table that fails comes
    // first, as in the serial build.
    if (nodes_id && nodes_after_edges) {
      for (auto& f : edges) (void)f.wait();
      start_nodes();
    }
    // Every task is joined before anything is returned: they read the input.
    std::optional<StorageError> first_error;
    auto note = [&](StorageError e) {
      if (!first_error) first_error = std::move(e);
    };
    if (nodes_id) {
      auto table = parquet->try_get();
      auto index_builds = indexes->try_get();
      auto locator_built = locator->try_get();
      auto pages_built = pages->try_get();
      if (!table || !index_builds || !locator_built || !pages_built) {
        note(dropped_task_error());
      } else if (!*table) {
        note(std::move(*table).error());
      } else if (!*index_builds) {
        note(std::move(*index_builds).error());
      } else if (!*locator_built) {
        note(std::move(*locator_built).error());
      } else if (!*pages_built) {
        note(std::move(*pages_built).error());
      } else if (auto nodes = assemble_nodes_table(input, *nodes_id, std::move(**table), std::move(**index_builds),
                                                   std::move(**locator_built), std::move(**pages_built));
                 !nodes) {
        note(std::move(nodes).error());
      } else {
        hand_over(input, *nodes);
        out.push_back(std::move(*nodes));
      }
    }
    for (auto& f : edges) {
      auto tables = f.try_get();
      if (!tables) {
        note(dropped_task_error());
      } else if (!*tables) {
        note(std::move(*tables).error());
      } else {
        out.push_back(std::move((*tables)->forward));
        out.push_back(std::move((*tables)->inverse));
      }
    }
    if (first_error) return std::unexpected(std::move(*first_error));
  }
  if (settings.stats) *settings.stats = FlushBuildStats{budget.peak(), largest};
  return out;
}

}  // namespace

void describe_nodes_table(SstDescriptor& d, NodeSstOutput& table) {
  d.size_bytes = table.bytes.size();
  d.row_count = table.row_count;
  d.min_key = table.min_key.bytes();
  d.max_key = table.max_key.bytes();
  d.min_lsn = table.min_lsn;
  d.max_lsn = table.max_lsn;
  d.schema_version_min = table.min_schema_version;
  d.schema_version_max = table.max_schema_version;
  d.property_stats = std::move(table.column_stats);
  d.kind_specific.value = kind_stats::NodesStats{table.tombstone_count};
}

std::vector<PropertyDefRepr> collect_index_property_defs(const Schema& schema) {
  std::map<std::string, PropertyDefRepr, std::less<>> by_name;
  for (const auto& [label, def] : schema.labels) {
    for (const PropertyDefRepr& p : def.properties) {
      if (!p.indexed && !p.unique) continue;
      auto [it, inserted] = by_name.try_emplace(p.name, p);
      if (!inserted && declaration_rank(p.data_type) > declaration_rank(it->second.data_type)) it->second = p;
    }
  }
  std::vector<PropertyDefRepr> out;
  out.reserve(by_name.size());
  for (auto& [name, p] : by_name) {
    p.indexed = true;
    p.unique = false;
    out.push_back(std::move(p));
  }
  return out;
}

uint64_t flush_build_memory_bytes_from(const std::optional<std::string>& value) {
  const uint64_t v = env::u64_or(value, kDefaultFlushBuildMemoryBytes);
  return v == 0 ? kDefaultFlushBuildMemoryBytes : v;
}

FlushBuildSettings FlushBuildSettings::from_env() {
  FlushBuildSettings s;
  s.memory_budget_bytes = flush_build_memory_bytes_from(env::get(std::string(kFlushBuildMemoryBytesVar)));
  s.parallel = env::get(std::string(kFlushBuildSerialVar)).value_or("") != "1";
  if (env::get(std::string(kFlushNodesWithEdgesVar)).value_or("") == "1") s.nodes_after_edges = false;
  return s;
}

StorageResult<std::vector<FlushedSst>> build_flush_tables(const FlushBuildInput& input,
                                                          const FlushBuildSettings& settings) {
  return build_tables(input, settings);
}

StorageResult<std::vector<FlushedSst>> build_flush_tables(const FlushBuildInput& input) {
  return build_tables(input, FlushBuildSettings::from_env());
}

}  // namespace velk
