// A label scan over node tables decoded column-wise: table rows go to
// columns without a node each, merged by id with the memtable's versions as
// read_node_rows merges them.

#include <cstring>
#include <deque>
#include <functional>

#include "core/env.h"
#include "core/profile.h"
#include "storage/record/property_columns.h"
#include "storage/record/write_record.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/node_sst_columns.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk {

namespace {

// Byte order of two ids, as two big-endian words: the merge compares the
// id of every table row.
bool id_less(const NodeId& a, const NodeId& b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.bytes().data(), 8);
  std::memcpy(&a1, a.bytes().data() + 8, 8);
  std::memcpy(&b0, b.bytes().data(), 8);
  std::memcpy(&b1, b.bytes().data() + 8, 8);
  a0 = __builtin_bswap64(a0);
  b0 = __builtin_bswap64(b0);
  if (a0 != b0) return a0 < b0;
  return __builtin_bswap64(a1) < __builtin_bswap64(b1);
}

}  // namespace

StorageResult<std::unique_ptr<NodeColumnPieces>> Snapshot::scan_label_columns(std::string_view label_text,
                                                                         const runtime::QueryContext* ctx) const {
  using Out = std::unique_ptr<NodeColumnPieces>;
  // The plain-road switch of read_node_rows turns this road off too.
  if (env::switch_on("VELKDB_SIMPLE_SCAN")) return Out();
  std::optional<std::string_view> label;
  if (!label_text.empty()) label = label_text;
  if (staged_map_ || label_sst_indices().empty()) return Out();
  const auto tables = node_tables_in_id_order();
  if (!tables) return Out();

  // The memtable's versions, tombstones and versions without the label
  // included: each hides the tables' older version of its node.
  std::optional<uint32_t> label_id;
  if (label) label_id = label_dict().get(*label);
  NodeVersionMap merge;
  auto it = memtable_iter();
  uint64_t walked = 0;
  while (auto item = it.next()) {
    if (++walked % 4096 == 0) VELK_TRY(check_stop(ctx));
    const NodeId& id = item->first.as_node().id;
    const MemtableEntry& e = item->second;
    NodeVersion v{e.lsn, std::nullopt};
    bool lacks = false;
    if (label && !e.is_tombstone()) {
      auto ids = NodeWriteRecord::peek_labels(*e.payload);
      lacks = ids && (!label_id || std::find(ids->begin(), ids->end(), *label_id) == ids->end());
    }
    if (!e.is_tombstone() && !lacks) v.node = VELK_TRY(decode_memtable_node(id, e));
    if (merge.empty() || std::prev(merge.end())->first < id) {
      merge.emplace_hint(merge.end(), id, std::move(v));
    } else {
      record_if_newer(merge, id, std::move(v));
    }
  }

  // The result is handed on as runs of rows of the tables' parts and of
  // the memtable's nodes.
  auto pieces = std::make_unique<NodeColumnPieces>();
  std::deque<NodeColumns>& sources = pieces->sources;
  NodeColumns& memtable_rows = sources.emplace_back();
  std::vector<NodeColumnsRun>& runs = pieces->runs;
  auto add_run = [&](NodeColumns* source, size_t from, size_t to) {
    if (from >= to) return;
    if (!runs.empty() && runs.back().source == source && runs.back().to == from) {
      runs.back().to = to;
    } else {
      runs.push_back({source, from, to});
    }
  };
  auto m = merge.begin();
  auto emit_memtable = [&](const NodeVersion& v) {
    if (!v.node || (label && !v.node->has_label(*label))) return;
    memtable_rows.append_node(*v.node);
    add_run(&memtable_rows, memtable_rows.rows() - 1, memtable_rows.rows());
  };
  std::optional<NodeId> previous;
  auto take = [&](node_sst::TableColumnsPart& part) -> StorageResult<bool> {
    // Kept rows go on in runs [from, to), broken where a memtable version
    // comes between or wins.
    const bool all_kept = part.all_kept;
    NodeColumns* kept = &sources.emplace_back(std::move(part.kept));
    const std::vector<NodeId>& row_ids = all_kept ? kept->ids : part.row_ids;
    size_t from = 0, to = 0;
    auto flush = [&] {
      add_run(kept, from, to);
      from = to;
    };
    for (size_t r = 0; r < row_ids.size(); ++r) {
      const NodeId& id = row_ids[r];
      // Equal or falling ids need the node road's newest-version rule.
      if (previous && !id_less(*previous, id)) return false;
      previous = id;
      if (m != merge.end() && id_less(m->first, id)) {
        flush();
        for (; m != merge.end() && id_less(m->first, id); ++m) emit_memtable(m->second);
      }
      bool table_wins = true;
      if (m != merge.end() && m->first == id) {
        // The memtable's version came first: the table's wins only when
        // strictly newer, as record_if_newer decides.
        table_wins = m->second.lsn < part.row_lsns[r];
        if (!table_wins) {
          flush();
          emit_memtable(m->second);
        }
        ++m;
      }
      const uint32_t slot = part.slots[r];
      if (slot == UINT32_MAX) continue;
      if (!table_wins) {
        from = to = slot + 1;
        continue;
      }
      if (slot != to) {
        flush();
        from = to = slot;
      }
      to = slot + 1;
    }
    flush();
    return true;
  };
  {
    profile::TimedScope timed("scan::label_columns_tables");
    for (size_t p : *tables) {
      if (!VELK_TRY(table_reads::column_table_rows(*this, p, label, take, ctx))) return Out();
    }
  }
  for (; m != merge.end(); ++m) emit_memtable(m->second);
  return pieces;
}

}  // namespace velk
