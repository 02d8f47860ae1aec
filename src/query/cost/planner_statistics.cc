#include "query/cost/planner_statistics.h"

#include <limits>
#include <utility>

#include "storage/sst/nodes/hll_sketch.h"

namespace velk::plan {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// True when a orders strictly before b; values of different kinds never do.
bool scalar_less(const StatScalar& a, const StatScalar& b) {
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, StatScalar::Binary> || std::is_same_v<T, StatScalar::Utf8> ||
                      std::is_same_v<T, StatScalar::LargeUtf8>) {
          return std::lexicographical_compare(x.value.begin(), x.value.end(), y.value.begin(), y.value.end(),
                                              [](auto c, auto d) {
                                                return static_cast<uint8_t>(c) < static_cast<uint8_t>(d);
                                              });
        } else {
          return x.value < y.value;  // IEEE: NaN is never smaller nor larger
        }
      },
      a.value);
}

// One distinct-value accumulator; absent = no estimate possible.
using Accumulator = std::optional<HllSketch>;
using AccumulatorKey = std::pair<std::string, std::string>;

void accumulate(std::map<AccumulatorKey, Accumulator>& accs, AccumulatorKey key,
                const std::optional<ByteString>& sketch) {
  auto it = accs.find(key);
  if (it == accs.end()) {
    Accumulator a;
    if (sketch) {
      if (auto s = HllSketch::decode(*sketch)) a = std::move(*s);
    }
    accs.emplace(std::move(key), std::move(a));
    return;
  }
  Accumulator& a = it->second;
  if (!a) return;
  if (!sketch) {
    a.reset();
    return;
  }
  auto s = HllSketch::decode(*sketch);
  if (!s || !a->merge(*s)) a.reset();
}

struct ColumnUpdate {
  uint64_t null_count;
  const std::optional<StatScalar>& min;
  const std::optional<StatScalar>& max;
};

void apply_column(PropertyStatistics& p, const ColumnUpdate& u) {
  p.null_count = sat_add(p.null_count, u.null_count);
  p.min = merge_min(p.min, u.min);
  p.max = merge_max(p.max, u.max);
}

LabelStatistics& label_entry(PlannerStatistics& s, const std::string& name) {
  auto it = s.labels.find(name);
  if (it == s.labels.end()) it = s.labels.emplace(name, LabelStatistics{name, 0, {}}).first;
  return it->second;
}

EdgeTypeStatistics& edge_entry(PlannerStatistics& s, const std::string& name) {
  auto it = s.edge_types.find(name);
  if (it == s.edge_types.end()) it = s.edge_types.emplace(name, EdgeTypeStatistics{.edge_type = name}).first;
  return it->second;
}

}  // namespace

std::string_view strip_property_column_prefix(std::string_view column) {
  if (column.size() >= 5 && column.substr(0, 5) == "prop_") return column.substr(5);
  return column;
}

std::optional<StatScalar> merge_min(const std::optional<StatScalar>& current, const std::optional<StatScalar>& next) {
  if (!current) return next;
  if (!next) return current;
  return scalar_less(*current, *next) ? current : next;
}

std::optional<StatScalar> merge_max(const std::optional<StatScalar>& current, const std::optional<StatScalar>& next) {
  if (!current) return next;
  if (!next) return current;
  return scalar_less(*current, *next) ? next : current;
}

const PropertyStatistics* LabelStatistics::property(std::string_view name) const {
  auto it = properties.find(name);
  return it == properties.end() ? nullptr : &it->second;
}

const LabelStatistics* PlannerStatistics::label(std::string_view name) const {
  auto it = labels.find(name);
  return it == labels.end() ? nullptr : &it->second;
}

const PropertyStatistics* PlannerStatistics::property(std::string_view l, std::string_view p) const {
  const LabelStatistics* ls = label(l);
  return ls ? ls->property(p) : nullptr;
}

const EdgeTypeStatistics* PlannerStatistics::edge_type(std::string_view name) const {
  auto it = edge_types.find(name);
  return it == edge_types.end() ? nullptr : &it->second;
}

PlannerStatistics PlannerStatistics::collect(const Manifest& manifest) {
  PlannerStatistics s;
  const Schema& schema = manifest.schema;

  for (const auto& [name, def] : schema.labels) {
    LabelStatistics& l = label_entry(s, name);
    for (const PropertyDef& p : def.properties) {
      PropertyStatistics ps;
      ps.unique = p.unique;
      ps.indexed = p.indexed;
      l.properties.emplace(p.name, ps);  // the first definition of a name wins
    }
  }
  for (const auto& [name, def] : schema.edge_types) {
    EdgeTypeStatistics& e = edge_entry(s, name);
    e.src_label = def.src_label;
    e.dst_label = def.dst_label;
  }

  std::map<AccumulatorKey, Accumulator> accs;
  std::map<std::string, uint64_t> out_sum, out_keys, in_sum, in_keys;
  const auto& dict = manifest.label_dict;

  for (const SstDescriptor& d : manifest.ssts) {
    switch (d.kind) {
      case SstKind::Nodes: {
        uint64_t tomb = 0;
        if (const auto* n = std::get_if<KindSpecificStats::Nodes>(&d.kind_specific.value)) tomb = n->tombstone_count;
        const uint64_t live = d.row_count > tomb ? d.row_count - tomb : 0;
        s.node_count = sat_add(s.node_count, live);
        if (d.label_index && !d.label_index->per_label_counts.empty()) {
          for (const auto& [id, count] : d.label_index->per_label_counts) {
            auto name = dict.name(id);
            if (!name) continue;
            LabelStatistics& l = label_entry(s, std::string(*name));
            l.node_count = sat_add(l.node_count, count);
          }
        } else {
          LabelStatistics& l = label_entry(s, d.scope);
          l.node_count = sat_add(l.node_count, live);
        }
        for (const PerLabelPropertyStat& st : d.per_label_property_stats) {
          auto name = dict.name(st.label_id);
          if (!name) continue;
          std::string label(*name);
          apply_column(label_entry(s, label).properties[st.property], {st.null_count, st.min, st.max});
          accumulate(accs, {label, st.property}, st.ndv_estimate);
        }
        for (const PropertyColumnStats& st : d.property_stats) {
          std::string prop(strip_property_column_prefix(st.name));
          apply_column(label_entry(s, d.scope).properties[prop], {st.null_count, st.min, st.max});
          accumulate(accs, {d.scope, prop}, st.ndv_estimate);
        }
        break;
      }
      case SstKind::EdgesFwd:
      case SstKind::EdgesInv: {
        const auto* e = std::get_if<KindSpecificStats::Edges>(&d.kind_specific.value);
        const uint64_t tomb = e ? e->tombstone_count : 0;
        const uint64_t keys = e ? e->key_count : 0;
        const uint64_t max_degree = e ? e->degree_histogram.max_degree : 0;
        const uint64_t sum_degree = e ? e->degree_histogram.sum_degree : 0;
        EdgeTypeStatistics& t = edge_entry(s, d.scope);
        if (d.kind == SstKind::EdgesFwd) {
          const uint64_t live = d.row_count > tomb ? d.row_count - tomb : 0;
          t.edge_count = sat_add(t.edge_count, live);
          if (auto it = schema.edge_types.find(d.scope); it != schema.edge_types.end()) {
            t.src_label = it->second.src_label;
            t.dst_label = it->second.dst_label;
          }
          t.max_out_degree = std::max(t.max_out_degree, max_degree);
          out_sum[d.scope] += sum_degree;
          out_keys[d.scope] += keys;
          s.edge_count = sat_add(s.edge_count, live);
        } else {
          t.max_in_degree = std::max(t.max_in_degree, max_degree);
          in_sum[d.scope] += sum_degree;
          in_keys[d.scope] += keys;
        }
        break;
      }
      case SstKind::VectorGraph:
      case SstKind::TextIndex:
        break;
    }
  }

  for (const auto& [type, sum] : out_sum) {
    uint64_t k = out_keys[type];
    if (k != 0) edge_entry(s, type).out_degree = static_cast<double>(sum) / static_cast<double>(k);
  }
  for (const auto& [type, sum] : in_sum) {
    uint64_t k = in_keys[type];
    if (k != 0) edge_entry(s, type).in_degree = static_cast<double>(sum) / static_cast<double>(k);
  }

  for (auto& [name, l] : s.labels) {
    for (auto& [pname, p] : l.properties) p.value_count = l.node_count > p.null_count ? l.node_count - p.null_count : 0;
  }
  for (const auto& [key, acc] : accs) {
    if (!acc) continue;
    auto l = s.labels.find(key.first);
    if (l == s.labels.end()) continue;
    auto p = l->second.properties.find(key.second);
    if (p == l->second.properties.end()) continue;
    p->second.distinct_count = acc->distinct_count();
  }

  s.vector_indexes = manifest.vector_indexes;
  s.constraints = schema.constraints;
  s.indexes = schema.indexes;
  return s;
}

}  // namespace velk::plan
