#include "query/exec/write/write_correlated.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "core/env.h"
#include "core/id_words.h"
#include "core/pmap/seeded_hash.h"
#include "query/exec/eval.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/write/write_lookup.h"
#include "query/exec/write/write_merge_create.h"
#include "query/exec/write/write_splice.h"
#include "query/exec/write/write_staging.h"
#include "query/exec/write/writer.h"
#include "storage/index/unique_index.h"
#include "storage/record/plain_node_record.h"
#include "storage/record/write_record.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"

namespace velk::writer {

namespace {

using NodeSpec = plan::CreateItem::Node;
// Key text -> the node staged for it, keyed by views of the statement's key
// list, which outlives it. Open addressing over 8-byte slots, each the upper
// half of its key's hash beside its entry number, so that a probe reads a
// key's bytes only when the tags agree and a table sized for every row stays
// small; the keys and nodes lie in arrays filled in insertion order.
class Overlay {
 public:
  void reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
    keys_.reserve(n);
    nodes_.reserve(n);
  }
  // Every call below takes the key with its hash from here, drawn once.
  uint64_t hash(std::string_view key) const { return XXH3_64bits_withSeed(key.data(), key.size(), seed_); }
  bool contains(std::string_view key, uint64_t h) const { return find_entry(key, h) != kNone; }
  // Fetches the slot the key hashes to ahead of its probe.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(h)]);
  }
  // Valid until the next emplace; null when absent.
  NodeId* find(std::string_view key, uint64_t h) {
    const uint32_t e = find_entry(key, h);
    return e == kNone ? nullptr : &nodes_[e];
  }
  void emplace(std::string_view key, uint64_t h, const NodeId& node) {
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    if (const uint32_t e = find_entry(key, h); e != kNone) {
      nodes_[e] = node;
      return;
    }
    const auto e = static_cast<uint32_t>(keys_.size());
    keys_.push_back(key);
    nodes_.push_back(node);
    place((h & kTagMask) | (uint64_t{e} + 1));
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint64_t kTagMask = 0xFFFFFFFF00000000ull;
  size_t home(uint64_t h) const { return (h >> 32) & (slots_.size() - 1); }
  uint32_t find_entry(std::string_view key, uint64_t h) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(h);; at = (at + 1) & mask) {
      const uint64_t s = slots_[at];
      if (s == 0) return kNone;
      const auto e = static_cast<uint32_t>(s) - 1;
      if ((s & kTagMask) == (h & kTagMask) && keys_[e] == key) return e;
    }
  }
  void place(uint64_t slot) {
    const size_t mask = slots_.size() - 1;
    size_t at = (slot >> 32) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
  void rehash(size_t n) {
    std::vector<uint64_t> old(n, 0);
    old.swap(slots_);
    for (const uint64_t s : old) {
      if (s != 0) place(s);
    }
  }

  uint64_t seed_ = pmap::random_seed();
  std::vector<uint64_t> slots_;
  std::vector<std::string_view> keys_;
  std::vector<NodeId> nodes_;
};
using Lookups = std::vector<std::optional<StoredNode>>;

ExecResult<RuntimeValue> eval(const ast::Expr& expr, const Row& row, const Params& params) {
  auto v = exec::expr::evaluate(expr, row, params);
  if (!v) return std::unexpected(ExecError(std::move(v.error())));
  return std::move(*v);
}

// The list a parameter-fed UNWIND over nothing walks; none for any other
// shape (the general path then evaluates and reports it).
const std::vector<RuntimeValue>* unwound_parameter(const plan::Unwind& unwind, const Params& params) {
  if (!unwind.input->as<plan::Empty>()) return nullptr;
  const auto* param = unwind.expr.as<ast::Parameter>();
  if (!param) return nullptr;
  const RuntimeValue* value = params.get(param->name);
  return value ? value->as_list() : nullptr;
}

Row unwound_row(const std::string& alias, const RuntimeValue& element) {
  Row row;
  row.insert(alias, element);
  return row;
}

// One row's key: text, NULL, or a value of another type.
struct KeyText {
  enum class Kind { Text, Null, Other } kind = Kind::Null;
  std::string_view text;
};

// The key `alias.property` of one list element. A map element (the usual
// row) is read in place, so the key is a view into the parameter list;
// anything else is evaluated and its text kept in `evaluated`, whose
// elements never move.
ExecResult<KeyText> key_text(const ast::Expr& key, const std::string& alias, const RuntimeValue& element,
                             const Params& params, std::deque<std::string>& evaluated) {
  auto classify = [](const RuntimeValue* v) {
    if (!v || v->is_null()) return KeyText{};
    if (const std::string* text = v->as_string()) return KeyText{KeyText::Kind::Text, *text};
    return KeyText{KeyText::Kind::Other, {}};
  };
  if (const ValueMap* map = element.as_map()) return classify(map->get(key.as<ast::PropertyRef>()->key.name));
  RuntimeValue value = VELK_TRY(eval(key, unwound_row(alias, element), params));
  if (const std::string* text = value.as_string()) {
    evaluated.push_back(*text);
    return KeyText{KeyText::Kind::Text, evaluated.back()};
  }
  return classify(&value);
}

bool declares_unique(const Schema& schema, const std::string& label, const std::string& property) {
  if (const LabelDef* def = schema.label(label)) {
    for (const PropertyDef& p : def->properties) {
      if (p.name == property && p.unique) return true;
    }
  }
  return std::any_of(schema.constraints.begin(), schema.constraints.end(), [&](const Constraint& c) {
    return c.kind == ConstraintKind::Unique && c.label == label && c.properties.size() == 1 &&
           c.properties.front() == property;
  });
}

// Whether no unique declaration of any label names a property the items
// set, so that a node they change keeps every key the unique index holds.
bool keeps_unique_keys(const Schema& schema, std::initializer_list<std::span<const plan::SetItem>> lists) {
  auto unique_somewhere = [&](const std::string& property) {
    for (const auto& [name, def] : schema.labels) {
      for (const PropertyDef& p : def.properties) {
        if (p.unique && p.name == property) return true;
      }
    }
    return std::any_of(schema.constraints.begin(), schema.constraints.end(), [&](const Constraint& c) {
      return std::find(c.properties.begin(), c.properties.end(), property) != c.properties.end();
    });
  };
  for (auto items : lists) {
    for (const plan::SetItem& item : items) {
      const auto* p = std::get_if<plan::SetItem::Property>(&item.kind);
      if (!p || unique_somewhere(p->property)) return false;
    }
  }
  return true;
}

// Whether the key's constraint is the only unique declaration of any of
// `labels`: a node created with them then enters no other unique table.
bool sole_unique_table(const Schema& schema, std::span<const std::string> labels, const std::string& key_label,
                       const std::string& key_property) {
  auto is_key = [&](const std::string& label, std::span<const std::string> properties) {
    return label == key_label && properties.size() == 1 && properties.front() == key_property;
  };
  for (const std::string& label : labels) {
    if (const LabelDef* def = schema.label(label)) {
      for (const PropertyDef& p : def->properties) {
        if (p.unique && !is_key(label, std::span(&p.name, 1))) return false;
      }
    }
  }
  return std::none_of(schema.constraints.begin(), schema.constraints.end(), [&](const Constraint& c) {
    return std::find(labels.begin(), labels.end(), c.label) != labels.end() && !is_key(c.label, c.properties);
  });
}

// The nodes one call has written: open addressing over seeded hashes of the
// ids, one flat array instead of an allocation per node.
class WrittenNodes {
 public:
  explicit WrittenNodes(size_t expected) {
    size_t n = 16;
    while (n < expected * 2) n *= 2;
    slots_.resize(n);
  }
  bool contains(const NodeId& id) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(id); slots_[at].used; at = (at + 1) & mask) {
      if (id_words::equal(slots_[at].id, id)) return true;
    }
    return false;
  }
  // Fetches the slot `id` hashes to ahead of its insert.
  void prefetch(const NodeId& id) const { __builtin_prefetch(&slots_[home(id)]); }
  // Whether `id` was not held before.
  bool insert(const NodeId& id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    Slot& s = find(id);
    if (s.used) return false;
    s = Slot{id, true};
    ++count_;
    return true;
  }

 private:
  struct Slot {
    NodeId id;
    bool used = false;
  };
  size_t home(const NodeId& id) const {
    return XXH3_64bits_withSeed(id.bytes().data(), id.bytes().size(), seed_) & (slots_.size() - 1);
  }
  Slot& find(const NodeId& id) {
    const size_t mask = slots_.size() - 1;
    size_t at = home(id);
    while (slots_[at].used && !id_words::equal(slots_[at].id, id)) at = (at + 1) & mask;
    return slots_[at];
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.used) find(s.id) = s;
    }
  }

  uint64_t seed_ = pmap::random_seed();
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

bool has_all_labels(const NodeValue& node, std::span<const std::string> labels) {
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) {
    return std::binary_search(node.labels.begin(), node.labels.end(), l);
  });
}

// The views a statement reads stored nodes through, each captured once,
// when first needed: nothing commits while the statement runs, and every
// node it reads through the writer's view is one it has not written yet or
// one whose staged version it takes instead (through its overlay or its set
// of written nodes), so a view captured per chunk would answer the same.
class StatementViews {
 public:
  explicit StatementViews(const WriterSession& session) : session_(session) {}
  const Snapshot& committed() {
    if (!committed_) committed_.emplace(Snapshot::capture(session_));
    return *committed_;
  }
  const Snapshot& for_write() {
    if (!for_write_) for_write_.emplace(Snapshot::capture_for_write(session_));
    return *for_write_;
  }

 private:
  const WriterSession& session_;
  std::optional<Snapshot> committed_;
  std::optional<Snapshot> for_write_;
};

// The nodes the unique index names (none: the key is free), each read once
// and in one call; no snapshot at all when every key is free.
ExecResult<Lookups> read_holders(const WriterSession& session, StatementViews& views, const std::string& label,
                                 std::span<const std::optional<NodeId>> holders) {
  Lookups results(holders.size());
  std::vector<NodeId> ids;
  for (const auto& h : holders) {
    if (h) ids.push_back(*h);
  }
  if (ids.empty()) return results;
  std::sort(ids.begin(), ids.end(), id_words::Less());
  const size_t owned = ids.size();
  ids.erase(std::unique(ids.begin(), ids.end(), id_words::Equal()), ids.end());
  // The owners of fresh keys are nodes this statement has not written (it
  // finds those through its overlay), so the writer's view reads them as
  // stored, past every node cache: each is read once, then changed.
  auto found = VELK_TRY(views.for_write().batch_read_nodes_uncached(label, ids));
  // A node owning two of the keys (data that already breaks the
  // constraint) is copied; otherwise each answer moves.
  const bool shared_owner = owned != ids.size();
  for (size_t i = 0; i < holders.size(); ++i) {
    if (!holders[i]) continue;
    const size_t at = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), *holders[i], id_words::Less()) - ids.begin());
    if (at >= found.size()) continue;
    if (shared_owner) {
      results[i] = found[at];
    } else {
      results[i] = std::move(found[at]);
    }
  }
  return results;
}

// Lets the index fill the constraint's table from one scan, as a
// row-by-row statement's first unique check would.
ExecResult<void> fill_unique_table(const WriterSession& session, const std::string& label, const std::string& property,
                                   std::string_view text) {
  const std::pair<std::string, Value> probe[] = {{property, Value::str(std::string(text))}};
  VELK_TRY(session.unique_owner_for_write(label, probe, std::nullopt));
  return {};
}

// The nodes the unique index names for the texts, learning the
// constraint's table first for a statement of several chunks; none when the
// index cannot decide every text.
ExecResult<std::optional<std::vector<std::optional<NodeId>>>> chunk_holders(
    const WriterSession& session, const std::string& label, const std::string& property,
    std::span<const std::string_view> values, bool fill_index) {
  auto holders = session.unique_index()->least_text_holders(label, property, values);
  if (!holders && fill_index) {
    VELK_TRY(fill_unique_table(session, label, property, values.front()));
    holders = session.unique_index()->least_text_holders(label, property, values);
  }
  return holders;
}

// The committed node holding each text, by one batched property lookup
// whose answers the unique index then learns.
ExecResult<Lookups> lookup_by_property(const WriterSession& session, StatementViews& views, const std::string& label,
                                       const std::string& property, std::span<const std::string_view> values,
                                       WriteContext& ctx) {
  ++ctx.batched_lookups;
  const std::vector<std::string> texts(values.begin(), values.end());
  Lookups results = VELK_TRY(views.committed().batch_lookup_nodes_by_property(label, property, texts));
  std::vector<std::optional<NodeId>> found;
  found.reserve(results.size());
  for (const auto& r : results) found.push_back(r ? std::optional<NodeId>(r->id) : std::nullopt);
  session.record_unique_lookups(label, property, texts, found);
  return results;
}

// The committed node holding each text: through the unique index when it
// decides every text (ids read in one call), else one batched property
// lookup whose answers the index then learns. A statement of several chunks
// first fills the index's table, so that its chunks need no property lookup
// each.
ExecResult<Lookups> lookup_chunk(const WriterSession& session, StatementViews& views, const std::string& label,
                                 const std::string& property, std::span<const std::string_view> values,
                                 bool fill_index, WriteContext& ctx) {
  if (values.empty()) return Lookups{};
  const auto holders = VELK_TRY(chunk_holders(session, label, property, values, fill_index));
  if (!holders) return lookup_by_property(session, views, label, property, values, ctx);
  return read_holders(session, views, label, *holders);
}

// What matching the pattern's one text property asks of a node.
bool holds_text(const ValueMap& properties, const std::string& property, std::string_view text) {
  const RuntimeValue* v = properties.get(property);
  const std::string* held = v ? v->as_string() : nullptr;
  return held && *held == text;
}

uint64_t count_found(const Lookups& results) {
  return static_cast<uint64_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));
}

// Runs the SET item lists, in order, on the node bound to `variable`
// (current in the row) and stages it once when any item ran. Returns whether
// it staged.
ExecResult<bool> edit_node(std::initializer_list<std::span<const plan::SetItem>> lists, const std::string& variable,
                           Row& row, WriterSession& session, const Params& params, WriteContext& ctx,
                           UniqueKeys keys) {
  if (std::all_of(lists.begin(), lists.end(), [](auto items) { return items.empty(); })) return false;
  PropertyMap props = VELK_TRY(to_storable_properties(row.get(variable)->as_node()->properties));
  // The row goes after the write: the last list leaves its binding current
  // only as far as its own values read it.
  size_t left = lists.size();
  for (auto items : lists) {
    VELK_TRY(set_node_properties(items, variable, row, props, session, params, ctx, /*row_current=*/--left != 0));
  }
  const NodeValue& node = *row.get(variable)->as_node();
  VELK_TRY(stage_node_write(session, node.labels, node.id, props, keys));
  return true;
}

// edit_node for a row where only `variable` will bind the node and no item
// reads it: the properties go from the record read to the one staged with
// no runtime map between (the round trip through one gives them back as
// they were).
ExecResult<void> edit_properties(std::span<const plan::SetItem> items, const std::string& variable, Row& row,
                                 const NodeId& id, std::vector<std::string> labels, PropertyMap properties,
                                 WriterSession& session, const Params& params, WriteContext& ctx, UniqueKeys keys) {
  row.insert(variable, RuntimeValue::node(NodeValue{id, std::move(labels), {}}));
  VELK_TRY(set_node_properties(items, variable, row, properties, session, params, ctx, /*row_current=*/false,
                               /*sole_binding=*/true));
  const NodeValue& node = *row.get(variable)->as_node();
  VELK_TRY(stage_node_write(session, node.labels, node.id, properties, keys));
  return {};
}

std::vector<std::string> label_list(LabelSet labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (auto it = labels.begin(); it != labels.end();) out.push_back(std::move(labels.extract(it++).value()));
  return out;
}

// Runs `step(start, end)` on consecutive chunks of `rows` rows, testing the
// deadline before each.
template <class Step>
ExecResult<void> for_each_chunk(size_t rows, WriteContext& ctx, Step step) {
  const uint64_t chunk = correlated_write_chunk_rows();
  ctx.max_chunk_rows = std::max(ctx.max_chunk_rows, chunk);
  for (size_t start = 0; start < rows; start += chunk) {
    VELK_TRY(check_deadline(ctx));
    ++ctx.chunks;
    VELK_TRY(step(start, std::min<size_t>(rows, start + chunk)));
  }
  return {};
}

}  // namespace

uint64_t parse_correlated_write_chunk_rows(const std::optional<std::string>& value) {
  if (!value) return kDefaultCorrelatedChunkRows;
  const std::optional<uint64_t> n = env::parse_u64(*value);
  if (!n || *n == 0) return kDefaultCorrelatedChunkRows;
  return std::min(*n, kMaxCorrelatedChunkRows);
}

uint64_t correlated_write_chunk_rows() {
  return parse_correlated_write_chunk_rows(env::get(kCorrelatedWriteChunkRowsVar));
}

bool is_variable_property(const ast::Expr& expr, std::string_view variable) {
  const auto* ref = expr.as<ast::PropertyRef>();
  if (!ref) return false;
  const auto* base = ref->object->as<ast::Variable>();
  return base && base->ident.name == variable;
}

bool set_items_keep_key(std::span<const plan::SetItem> items, std::string_view variable, std::string_view key) {
  return std::all_of(items.begin(), items.end(), [&](const plan::SetItem& item) {
    const auto* p = std::get_if<plan::SetItem::Property>(&item.kind);
    return p && p->variable == variable && p->property != key;
  });
}

std::optional<CorrelatedMergeTarget> correlated_merge_target(std::span<const plan::CreateItem> pattern,
                                                             const Schema& schema) {
  if (pattern.size() != 1) return std::nullopt;
  const auto* node = std::get_if<NodeSpec>(&pattern.front().kind);
  if (!node || node->properties_param || node->properties.size() != 1) return std::nullopt;
  const auto& [property, expr] = node->properties.front();
  if (property == "_id") return std::nullopt;
  for (const std::string& label : node->labels) {
    if (!declares_unique(schema, label, property)) continue;
    return CorrelatedMergeTarget{label, node->variable, node->labels, property, &expr};
  }
  return std::nullopt;
}

ExecResult<bool> execute_correlated_merge(std::span<const plan::CreateItem> pattern,
                                          std::span<const plan::SetItem> on_match,
                                          std::span<const plan::SetItem> on_create,
                                          std::span<const plan::SetItem> trailing, const plan::LogicalPlan& input,
                                          WriterSession& session, const Params& params, WriteContext& ctx) {
  const auto* unwind = input.as<plan::Unwind>();
  if (!unwind || !unwind->input->as<plan::Empty>() || session.node_staged()) return false;
  const std::vector<RuntimeValue>* list = unwound_parameter(*unwind, params);
  if (!list) return false;
  const auto target = correlated_merge_target(pattern, session.manifest().schema);
  if (!target || !is_variable_property(*target->key, unwind->alias)) return false;
  if (target->variable == unwind->alias) return false;
  const auto* spec = std::get_if<NodeSpec>(&pattern.front().kind);
  for (auto items : {on_match, on_create, trailing}) {
    if (!set_items_keep_key(items, target->variable, target->property)) return false;
  }

  std::deque<std::string> evaluated;
  std::vector<std::string_view> keys;
  keys.reserve(list->size());
  for (const RuntimeValue& element : *list) {
    ctx.correlated_path = std::max<uint64_t>(ctx.correlated_path, 1);
    const KeyText key = VELK_TRY(key_text(*target->key, unwind->alias, element, params, evaluated));
    if (key.kind != KeyText::Kind::Text) return false;
    keys.push_back(key.text);
  }
  // The general path refuses an empty label before its first match.
  if (!keys.empty()) VELK_TRY(check_pattern_names(pattern));
  const bool several_chunks = keys.size() > correlated_write_chunk_rows();

  // The unique index answers every key at once when it can: a key this
  // statement has not staged keeps that answer to its last row, since no
  // item may change the key. Otherwise each chunk looks its keys up.
  std::optional<std::vector<std::optional<NodeId>>> holders;
  if (!keys.empty()) {
    const auto index = session.unique_index();
    holders = index->least_text_holders(target->label, target->property, keys);
    if (!holders && several_chunks) {
      VELK_TRY(fill_unique_table(session, target->label, target->property, keys.front()));
      holders = index->least_text_holders(target->label, target->property, keys);
    }
  }
  // Each free key may create a node: the unique tables grow once, and not at
  // all when every key is held.
  const size_t creatable = holders ? static_cast<size_t>(std::count(holders->begin(), holders->end(), std::nullopt))
                                   : keys.size();
  if (creatable != 0) {
    session.unique_index()->reserve_node_writes(target->labels, creatable);
    session.reserve_staged(creatable);
  }
  // A row matching a held key with no item to run changes nothing; when the
  // only label the pattern asks for is the key's, the index alone decides
  // the match and the holder need not be read.
  const bool read_matches = !on_match.empty() || !trailing.empty() ||
                            std::any_of(target->labels.begin(), target->labels.end(),
                                        [&](const std::string& l) { return l != target->label; });
  // Only the created node's own binding holds it (its id is new), so its
  // runtime properties matter only to items that read that binding.
  const bool trailing_reads_node = set_items_read_variable(trailing, target->variable);
  const bool create_reads_node = set_items_read_variable(on_create, target->variable) || trailing_reads_node;
  const UniqueKeys edit_keys =
      keeps_unique_keys(session.manifest().schema, {on_match, trailing}) ? UniqueKeys::Unchanged : UniqueKeys::Recheck;

  // A node created for a key the index knows to be free enters the key's
  // table, and no other, when its labels declare nothing else unique. Those
  // entries are made per chunk in one call: until then only rows that create
  // such nodes run, and they probe no table (a later row with an earlier
  // row's key finds its node in the overlay). Any other row, the chunk's end
  // and an error put them in first.
  const bool batch_keys = sole_unique_table(session.manifest().schema, target->labels, target->label, target->property);
  std::vector<std::pair<NodeId, std::string_view>> new_keys;
  auto enter_new_keys = [&] {
    if (new_keys.empty()) return;
    session.unique_index()->insert_new_text_nodes(target->label, target->property, new_keys);
    new_keys.clear();
  };

  // Such a node, when nothing else about it needs checking or binding, is
  // written straight from its element.
  std::optional<PlainMergeCreate> plain_create;
  if (batch_keys) plain_create = PlainMergeCreate::plan(*spec, on_create, trailing, unwind->alias, *target, session);

  Overlay overlay;
  overlay.reserve(keys.size());
  std::vector<uint64_t> hashes;  // the overlay's, of each row of the chunk
  StatementViews views(session);
  auto merged = for_each_chunk(keys.size(), ctx, [&](size_t start, size_t end) -> ExecResult<void> {
    std::vector<char> fresh(end - start);
    std::vector<std::string_view> values;
    std::vector<std::optional<NodeId>> owners;
    hashes.resize(end - start);
    for (size_t i = start; i < end; ++i) {
      hashes[i - start] = overlay.hash(keys[i]);
      overlay.prefetch(hashes[i - start]);
    }
    for (size_t i = start; i < end; ++i) {
      fresh[i - start] = !overlay.contains(keys[i], hashes[i - start]);
      if (!fresh[i - start]) continue;
      if (holders) {
        owners.push_back((*holders)[i]);
      } else {
        values.push_back(keys[i]);
      }
    }
    // Without the statement-wide answers, the index may still decide this
    // chunk's keys (it learns from the chunks before), else one property
    // lookup does.
    bool indexed = holders.has_value();
    if (!indexed && !values.empty()) {
      auto index = session.unique_index();
      auto known = index->least_text_holders(target->label, target->property, values);
      if (!known && several_chunks) {
        VELK_TRY(fill_unique_table(session, target->label, target->property, values.front()));
        // A table filled by a scan replaces the one reserved above.
        index->reserve_node_writes(target->labels, keys.size() - start);
        known = index->least_text_holders(target->label, target->property, values);
      }
      if (known) {
        owners = std::move(*known);
        indexed = true;
      }
    }
    Lookups results;
    size_t answers = owners.size();
    if (indexed) {
      if (read_matches) {
        results = VELK_TRY(read_holders(session, views, target->label, owners));
        ctx.batch_max_found = std::max(ctx.batch_max_found, count_found(results));
      } else {
        const auto held = std::count_if(owners.begin(), owners.end(), [](const auto& h) { return h.has_value(); });
        ctx.batch_max_found = std::max(ctx.batch_max_found, static_cast<uint64_t>(held));
      }
    } else {
      results = VELK_TRY(lookup_chunk(session, views, target->label, target->property, values, false, ctx));
      if (results.size() != values.size()) {
        return std::unexpected(ExecError::runtime(fmt::format(
            "batch MERGE property lookup returned {} results for {} values", results.size(), values.size())));
      }
      answers = results.size();
      ctx.batch_max_found = std::max(ctx.batch_max_found, count_found(results));
    }

    size_t cursor = 0;
    for (size_t i = start; i < end; ++i) {
      VELK_TRY(check_deadline(ctx));
      std::optional<StoredNode> looked;
      bool held_unread = false;  // the index names a holder that was not read
      bool known_free = false;   // the index knows no holder of the key
      if (fresh[i - start]) {
        if (cursor >= answers) {
          return std::unexpected(ExecError::runtime("batch MERGE property lookup result alignment was lost"));
        }
        if (indexed) {
          held_unread = !read_matches && owners[cursor].has_value();
          known_free = !owners[cursor].has_value();
        }
        if (!results.empty()) looked = std::move(results[cursor]);
        ++cursor;
      }
      std::optional<NodeValue> existing;
      bool current = true;  // whether `existing` already holds what this batch staged
      const uint64_t key_hash = hashes[i - start];
      NodeId* const seen = overlay.find(keys[i], key_hash);
      if (plain_create && known_free && !seen) {
        const NodeId id = VELK_TRY(plain_create->stage(keys[i], (*list)[i], session, params, ctx));
        new_keys.emplace_back(id, keys[i]);
        overlay.emplace(keys[i], key_hash, id);
        continue;
      }
      if (seen) {
        ++ctx.overlay_rows;
        auto staged = VELK_TRY(session.staged_node(*seen));
        if (staged.absent()) {
          return std::unexpected(ExecError::runtime("correlated MERGE local overlay lost its staged node"));
        }
        if (staged.present()) existing = node_value_from_staged(*staged.value);
      } else if (held_unread) {
        // Matched, and nothing to run or stage.
        continue;
      } else if (looked) {
        existing = exec::walker::node_from_record(std::move(*looked));
        current = false;
      }

      Row row = unwound_row(unwind->alias, (*list)[i]);
      ctx.correlated_path = std::max<uint64_t>(ctx.correlated_path, 1);
      bool staged = false;  // whether the batch now holds the row's node
      if (existing && has_all_labels(*existing, target->labels) &&
          holds_text(existing->properties, target->property, keys[i])) {
        row.insert(target->variable, RuntimeValue::node(std::move(*existing)));
        enter_new_keys();
        if (!current && !(on_match.empty() && trailing.empty())) {
          VELK_TRY(refresh_staged_target(session, row, target->variable));
        }
        // A node the batch holds is found through the overlay from here on.
        staged = VELK_TRY(edit_node({on_match, trailing}, target->variable, row, session, params, ctx, edit_keys)) ||
                 current;
      } else {
        // The new node and its ON CREATE and trailing items become one record.
        // A key neither stored nor staged by an earlier row needs no probe.
        const KnownFreeKey free_key{target->label, target->property};
        const bool skip_probe = known_free && !seen;
        if (!(skip_probe && batch_keys)) enter_new_keys();
        PendingNode created = VELK_TRY(prepare_created_node(*spec, row, session, params, skip_probe ? &free_key : nullptr));
        ValueMap bound = create_reads_node ? runtime_properties(created.properties) : std::move(created.runtime);
        row.insert(target->variable,
                   RuntimeValue::node(NodeValue{created.id, std::move(created.labels), std::move(bound)}));
        VELK_TRY(set_node_properties(on_create, target->variable, row, created.properties, session, params, ctx,
                                     /*row_current=*/trailing_reads_node, /*sole_binding=*/true));
        VELK_TRY(set_node_properties(trailing, target->variable, row, created.properties, session, params, ctx,
                                     /*row_current=*/false, /*sole_binding=*/true));
        // The items keep the binding's labels, which are the created ones.
        const std::string* key = nullptr;
        if (const Value* v = created.properties.get(target->property)) key = v->as_str();
        const bool batched = skip_probe && batch_keys && created.generated_id && key && *key == keys[i];
        if (!batched) enter_new_keys();
        VELK_TRY(stage_node_write(
            session, row.get(target->variable)->as_node()->labels, created.id, created.properties,
            batched ? UniqueKeys::Unchanged : (created.generated_id ? UniqueKeys::NewNode : UniqueKeys::Recheck)));
        if (batched) new_keys.emplace_back(created.id, keys[i]);
        ++ctx.nodes_created;
        staged = true;
      }
      const RuntimeValue* bound = row.get(target->variable);
      if (!bound || !bound->as_node()) {
        return std::unexpected(
            ExecError::runtime(fmt::format("correlated MERGE did not bind node `{}`", target->variable)));
      }
      if (staged) {
        if (seen) {
          *seen = bound->as_node()->id;
        } else {
          overlay.emplace(keys[i], key_hash, bound->as_node()->id);
        }
      }
    }
    enter_new_keys();
    if (cursor < answers) {
      return std::unexpected(ExecError::runtime("batch MERGE property lookup returned extra results"));
    }
    return {};
  });
  enter_new_keys();
  VELK_TRY(std::move(merged));
  return true;
}

ExecResult<bool> execute_correlated_set(std::span<const plan::SetItem> items, const plan::LogicalPlan& input,
                                        WriterSession& session, const Params& params, WriteContext& ctx) {
  const auto* lookup = input.as<plan::NodeByPropertyValue>();
  if (!lookup || lookup->multiple) return false;
  const auto* unwind = lookup->input->as<plan::Unwind>();
  if (!unwind || !unwind->input->as<plan::Empty>()) return false;
  if (!is_variable_property(lookup->value, unwind->alias)) return false;
  const std::vector<RuntimeValue>* list = unwound_parameter(*unwind, params);
  if (!list || session.node_staged()) return false;
  if (items.empty() || !set_items_keep_key(items, lookup->variable, lookup->property)) return false;

  std::deque<std::string> evaluated;
  std::vector<std::optional<std::string_view>> keys;
  keys.reserve(list->size());
  for (const RuntimeValue& element : *list) {
    ctx.correlated_path = std::max<uint64_t>(ctx.correlated_path, 1);
    const KeyText key = VELK_TRY(key_text(lookup->value, unwind->alias, element, params, evaluated));
    if (key.kind == KeyText::Kind::Other) return false;
    keys.push_back(key.kind == KeyText::Kind::Text ? std::optional<std::string_view>(key.text) : std::nullopt);
  }

  const UniqueKeys edit_keys =
      keeps_unique_keys(session.manifest().schema, {items}) ? UniqueKeys::Unchanged : UniqueKeys::Recheck;
  session.reserve_staged(keys.size());
  WrittenNodes written(keys.size());
  StatementViews views(session);
  const bool items_read_node = set_items_read_variable(items, lookup->variable);
  // Only a declared unique property has a table in the unique index.
  const bool several_chunks = keys.size() > correlated_write_chunk_rows() &&
                              declares_unique(session.manifest().schema, lookup->label, lookup->property);
  // Nodes whose newest version is a plain record, in the memtable or in a
  // node table's exact records, are written by splicing that record.
  const std::optional<uint32_t> label_id = session.label_dict().get(lookup->label);
  const bool splice = label_id && !items_read_node && set_items_splice(items, lookup->variable, session.manifest());
  std::vector<PlainNodeRecord> plain;
  std::vector<MemtableEntry> spliced;  // the version each row splices; none: a tombstone's form
  std::vector<NodeId> asked;
  std::vector<size_t> asked_at;
  std::vector<const MemtableEntry*> in_memtable;
  std::vector<std::optional<table_reads::NodeRecordVersion>> newest;
  PropertyEdits edits;
  std::vector<std::pair<std::string_view, const Value*>> edit_views;
  std::string record;
  VELK_TRY(for_each_chunk(keys.size(), ctx, [&](size_t start, size_t end) -> ExecResult<void> {
    std::vector<std::string_view> values;
    values.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      if (keys[i]) values.push_back(*keys[i]);
    }
    spliced.assign(values.size(), MemtableEntry{});
    Lookups results;
    size_t splice_count = 0;
    std::optional<std::vector<std::optional<NodeId>>> holders;
    if (!values.empty()) {
      holders = VELK_TRY(chunk_holders(session, lookup->label, lookup->property, values, several_chunks));
    }
    if (splice && holders) {
      const Snapshot& snap = views.for_write();
      if (plain.size() < values.size()) plain.resize(values.size());
      for (size_t k = 0; k < values.size(); ++k) {
        if ((*holders)[k]) written.prefetch(*(*holders)[k]);
      }
      // Over node tables the newest version of each holder is the one of
      // highest LSN among the memtable's and the tables' records, as the
      // decoding read picks it; a table without exact records leaves the
      // whole chunk to that read.
      const bool tables = !snap.label_sst_indices().empty();
      bool versions_known = true;
      asked.clear();
      for (size_t k = 0; k < values.size(); ++k) {
        if ((*holders)[k] && !written.contains(*(*holders)[k])) asked.push_back(*(*holders)[k]);
      }
      // Over tables `asked` becomes the sorted distinct ids and `asked_at`
      // each row's place in it; over the memtable alone it stays in row order.
      asked_at.clear();
      if (tables) {
        std::vector<NodeId> rows_ids = asked;
        std::sort(asked.begin(), asked.end(), id_words::Less());
        asked.erase(std::unique(asked.begin(), asked.end(), id_words::Equal()), asked.end());
        for (const NodeId& id : rows_ids) {
          asked_at.push_back(static_cast<size_t>(std::lower_bound(asked.begin(), asked.end(), id, id_words::Less()) - asked.begin()));
        }
      }
      snap.memtable_get_nodes(asked, in_memtable);
      if (tables) {
        newest.assign(asked.size(), std::nullopt);
        for (size_t a = 0; a < asked.size(); ++a) {
          if (const MemtableEntry* e = in_memtable[a]) newest[a] = table_reads::NodeRecordVersion{e->lsn, e->payload};
        }
        versions_known = VELK_TRY(table_reads::merge_node_record_versions(snap, asked, newest, ctx.limits));
      }
      for (size_t k = 0, row = 0; versions_known && k < values.size(); ++k) {
        // A node an earlier chunk wrote is read from the batch, below.
        if (!(*holders)[k] || written.contains(*(*holders)[k])) continue;
        const size_t a = row++;
        MemtableEntry version;
        if (tables) {
          const auto& found = newest[asked_at[a]];
          if (!found) continue;
          version = MemtableEntry{found->payload, found->lsn};
        } else if (const MemtableEntry* e = in_memtable[a]) {
          version = *e;
        }
        if (version.is_tombstone() || !read_plain_node_record(*version.payload, plain[k])) continue;
        const auto& ids = plain[k].labels;
        if (!std::binary_search(ids.begin(), ids.end(), *label_id) ||
            !std::all_of(ids.begin(), ids.end(), [&](uint32_t l) { return snap.label_dict().name(l).has_value(); })) {
          continue;
        }
        spliced[k] = std::move(version);
        ++splice_count;
      }
      std::vector<std::optional<NodeId>> unread = *holders;
      for (size_t k = 0; k < values.size(); ++k) {
        if (!spliced[k].is_tombstone()) unread[k].reset();
      }
      results = VELK_TRY(read_holders(session, views, lookup->label, unread));
    } else if (holders) {
      results = VELK_TRY(read_holders(session, views, lookup->label, *holders));
    } else if (!values.empty()) {
      results = VELK_TRY(lookup_by_property(session, views, lookup->label, lookup->property, values, ctx));
    }
    if (results.size() != values.size()) {
      return std::unexpected(ExecError::runtime(
          fmt::format("batch property lookup returned {} results for {} values", results.size(), values.size())));
    }
    ctx.batch_max_found = std::max(ctx.batch_max_found, count_found(results) + splice_count);

    // The key is never set, so every row of the chunk finds the node its
    // lookup names; a node an earlier row already changed is read back from
    // the staged batch instead.
    size_t cursor = 0;
    for (size_t i = start; i < end; ++i) {
      if (!keys[i]) continue;
      VELK_TRY(check_deadline(ctx));
      const size_t k = cursor;
      std::optional<StoredNode>& looked = results[cursor++];
      if (!spliced[k].is_tombstone()) {
        const Snapshot& snap = views.for_write();
        const NodeId& id = *(*holders)[k];
        const MemtableEntry& entry = spliced[k];
        if (!(*list)[i].as_node() && written.insert(id)) {
          VELK_TRY(eval_set_items(items, unwind->alias, (*list)[i], params, edits, ctx));
          if (std::all_of(edits.begin(), edits.end(), [](const auto& e) { return is_plain_edit_value(e.second); })) {
            edit_views.clear();
            for (const auto& [name, value] : edits) edit_views.emplace_back(name, &value);
            write_spliced_node_record(plain[k], edit_views, 1, record);
            auto staged = stage_node_record(session, id, record);
            release_large_scratch(record);
            VELK_TRY(std::move(staged));
          } else {
            StoredNode node = VELK_TRY(snap.decode_memtable_node(id, entry));
            for (auto& [name, value] : edits) node.properties.insert(name, std::move(value));
            VELK_TRY(stage_node_write(session, label_list(std::move(node.labels)), id, node.properties, edit_keys));
          }
          continue;
        }
        // A node this call already wrote, or a row that also binds a node:
        // the general road below, from the record decoded.
        looked = VELK_TRY(snap.decode_memtable_node(id, entry));
      }
      if (!looked) continue;
      // A row that binds the node to the lookup's variable alone (the
      // element is not that node too) and whose items never read it needs
      // no runtime copy of the node's properties.
      const bool direct = !items_read_node && !(*list)[i].as_node();
      // The batch held no node write when the statement began, so only a
      // node this call wrote can be staged.
      if (written.insert(looked->id)) {
        Row row = unwound_row(unwind->alias, (*list)[i]);
        if (direct) {
          VELK_TRY(edit_properties(items, lookup->variable, row, looked->id, label_list(std::move(looked->labels)),
                                   std::move(looked->properties), session, params, ctx, edit_keys));
          continue;
        }
        row.insert(lookup->variable, RuntimeValue::node(exec::walker::node_from_record(std::move(*looked))));
        VELK_TRY(edit_node({items}, lookup->variable, row, session, params, ctx, edit_keys));
        continue;
      }
      auto staged = VELK_TRY(session.staged_node(looked->id));
      if (staged.deleted()) {
        return std::unexpected(ExecError::runtime(
            fmt::format("SET target `{}` was deleted earlier in this transaction", lookup->variable)));
      }
      if (staged.present()) ++ctx.overlay_rows;
      if (direct) {
        Row row = unwound_row(unwind->alias, (*list)[i]);
        if (staged.present()) {
          StagedNode& node = *staged.value;
          VELK_TRY(edit_properties(items, lookup->variable, row, node.id,
                                   std::vector<std::string>(node.labels.begin(), node.labels.end()),
                                   std::move(node.properties), session, params, ctx, edit_keys));
        } else {
          VELK_TRY(edit_properties(items, lookup->variable, row, looked->id, label_list(std::move(looked->labels)),
                                   std::move(looked->properties), session, params, ctx, edit_keys));
        }
        continue;
      }
      NodeValue node;
      if (staged.present()) {
        node = node_value_from_staged(*staged.value);
      } else {
        node = exec::walker::node_from_record(std::move(*looked));
      }
      Row row = unwound_row(unwind->alias, (*list)[i]);
      row.insert(lookup->variable, RuntimeValue::node(std::move(node)));
      VELK_TRY(edit_node({items}, lookup->variable, row, session, params, ctx, edit_keys));
    }
    if (cursor < results.size()) {
      return std::unexpected(ExecError::runtime("batch property lookup returned extra results"));
    }
    return {};
  }));
  return true;
}

}  // namespace velk::writer
