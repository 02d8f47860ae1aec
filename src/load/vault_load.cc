#include "load/vault_load.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "load/vault_walk.h"
#include "storage/snapshot/snapshot.h"

namespace velk::vault {

namespace {

using load::LoadError;
using load::LoadResult;

LoadError storage(const StorageError& e) { return LoadError{e.to_string()}; }

constexpr std::string_view kTag = "Tag";
constexpr std::string_view kEmbeds = "EMBEDS";
constexpr std::string_view kTagged = "TAGGED";
constexpr std::string_view kSubtag = "SUBTAG_OF";

struct Staging {
  WriterSession& session;
  const VaultLoadOptions& options;
  VaultLoadReport& report;
  uint64_t pending = 0;

  template <class R>
  LoadResult<void> after(const R& staged) {
    if (!staged) return std::unexpected(storage(staged.error()));
    ++pending;
    return commit_batch(session, options, pending, report);
  }
};

#define LOAD_TRY(expr)                                   \
  do {                                                   \
    auto velk_load_r = (expr);                           \
    if (!velk_load_r) return std::unexpected(velk_load_r.error()); \
  } while (0)

std::vector<IdPair> edge_pairs(const std::vector<EdgeRecord>& edges) {
  std::vector<IdPair> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.emplace_back(e.src, e.dst);
  return out;
}

}  // namespace

NodeId tag_id(std::string_view tag) {
  std::string bytes;
  bytes.reserve(tag.size() + 5);
  bytes.push_back('\0');
  bytes += "tag";
  bytes.push_back('\0');
  bytes += tag;
  return note::hashed_id(bytes);
}

void dedup_pairs(std::vector<IdPair>& pairs) {
  std::set<IdPair> seen;
  std::erase_if(pairs, [&](const IdPair& p) { return !seen.insert(p).second; });
}

LoadResult<void> commit_batch(WriterSession& session, const VaultLoadOptions& options, uint64_t& pending,
                              VaultLoadReport& report) {
  if (options.commit_every == 0 || pending < options.commit_every) return {};
  auto r = session.commit_batch();
  if (!r) return std::unexpected(storage(r.error()));
  ++report.commit_batches;
  pending = 0;
  return {};
}

LoadResult<VaultLoadReport> load(const std::vector<note::ParsedNote>& notes, WriterSession& session,
                                 const VaultLoadOptions& options) {
  VaultLoadReport report;

  // 1. Note keys.
  std::unordered_map<std::string, NodeId> note_keys;
  note_keys.reserve(notes.size());
  for (const auto& n : notes) {
    if (!note_keys.emplace(n.key, n.id).second) ++report.name_collisions;
  }

  // 2. Aliases: a note's own key wins, then the earliest note.
  std::unordered_map<std::string, NodeId> aliases;
  for (const auto& n : notes) {
    for (const auto& a : n.aliases) {
      if (note_keys.count(a) || aliases.count(a)) continue;
      aliases.emplace(a, n.id);
      ++report.aliases_registered;
    }
  }

  // 3. Links and embeds.
  std::vector<IdPair> link_pairs, embed_pairs;
  std::map<NodeId, std::string> placeholders;
  std::set<IdPair> resolved_links, resolved_embeds;
  auto resolve = [&](const note::ParsedNote& n, const std::string& t, std::vector<IdPair>& pairs,
                     std::set<IdPair>& resolved, uint64_t& dangling) {
    if (auto it = note_keys.find(t); it != note_keys.end()) {
      pairs.emplace_back(n.id, it->second);
      resolved.insert(pairs.back());
    } else if (auto a = aliases.find(t); a != aliases.end()) {
      pairs.emplace_back(n.id, a->second);
      resolved.insert(pairs.back());
    } else {
      ++dangling;
      if (options.placeholders) {
        const NodeId pid = note::hashed_id(t);
        pairs.emplace_back(n.id, pid);
        placeholders.emplace(pid, t);
      }
    }
  };
  for (const auto& n : notes) {
    for (const auto& t : n.links) resolve(n, t, link_pairs, resolved_links, report.links_dangling);
    for (const auto& t : n.embeds) resolve(n, t, embed_pairs, resolved_embeds, report.embeds_dangling);
  }
  dedup_pairs(link_pairs);
  dedup_pairs(embed_pairs);

  // 4. Tags and their hierarchy.
  std::map<NodeId, std::string> tags;
  std::vector<IdPair> tag_links;
  std::set<IdPair> subtags;
  for (const auto& n : notes) {
    for (const auto& s : n.tags) {
      const NodeId id = tag_id(s);
      tags.emplace(id, s);
      tag_links.emplace_back(n.id, id);
      std::string_view c = s;
      while (true) {
        size_t slash = c.rfind('/');
        if (slash == std::string_view::npos || slash == 0) break;
        std::string_view p = c.substr(0, slash);
        const NodeId pid = tag_id(p);
        tags.emplace(pid, std::string(p));
        subtags.emplace(tag_id(c), pid);
        c = p;
      }
    }
  }

  Staging st{session, options, report};

  // 6. Pruning against the committed state before the first write.
  if (options.prune) {
    std::set<NodeId> live_notes;
    for (const auto& n : notes) live_notes.insert(n.id);
    for (const auto& [id, key] : placeholders) live_notes.insert(id);
    const std::set<IdPair> live_links(link_pairs.begin(), link_pairs.end());
    const std::set<IdPair> live_embeds(embed_pairs.begin(), embed_pairs.end());
    const std::set<IdPair> live_tag_links(tag_links.begin(), tag_links.end());

    const Snapshot snap = Snapshot::capture(session);
    auto scan_nodes = [&](std::string_view label, bool key_only) -> LoadResult<std::vector<NodeId>> {
      auto r = key_only ? snap.scan_label_nodes(label, std::vector<std::string>{"key"}) : snap.scan_label(label);
      if (!r) return std::unexpected(LoadError{fmt::format("scan {} nodes: {}", label, r.error().to_string())});
      std::vector<NodeId> ids;
      ids.reserve(r->size());
      for (const auto& n : *r) ids.push_back(n.id);
      return ids;
    };
    auto scan_edges = [&](std::string_view type) -> LoadResult<std::vector<IdPair>> {
      auto r = snap.scan_edge_type(type);
      if (!r) return std::unexpected(LoadError{fmt::format("scan {} edges: {}", type, r.error().to_string())});
      return edge_pairs(*r);
    };
    auto note_nodes = scan_nodes(options.label, true);
    if (!note_nodes) return std::unexpected(note_nodes.error());
    auto link_edges = scan_edges(options.edge_type);
    if (!link_edges) return std::unexpected(link_edges.error());
    auto embed_edges = scan_edges(kEmbeds);
    if (!embed_edges) return std::unexpected(embed_edges.error());
    auto tag_nodes = scan_nodes(kTag, false);
    if (!tag_nodes) return std::unexpected(tag_nodes.error());
    auto tagged_edges = scan_edges(kTagged);
    if (!tagged_edges) return std::unexpected(tagged_edges.error());
    auto subtag_edges = scan_edges(kSubtag);
    if (!subtag_edges) return std::unexpected(subtag_edges.error());

    for (const NodeId& id : *note_nodes) {
      if (live_notes.count(id)) continue;
      LOAD_TRY(st.after(session.tombstone_node(id)));
      ++report.notes_pruned;
    }
    auto prune_edges = [&](const std::vector<IdPair>& found, const auto& live, std::string_view type,
                           uint64_t& counter) -> LoadResult<void> {
      for (const auto& [src, dst] : found) {
        if (live.count(IdPair{src, dst})) continue;
        LOAD_TRY(st.after(session.tombstone_edge(type, src, dst)));
        ++counter;
      }
      return {};
    };
    LOAD_TRY(prune_edges(*link_edges, live_links, options.edge_type, report.links_pruned));
    LOAD_TRY(prune_edges(*embed_edges, live_embeds, kEmbeds, report.embeds_pruned));
    for (const NodeId& id : *tag_nodes) {
      if (tags.count(id)) continue;
      LOAD_TRY(st.after(session.tombstone_node(id)));
      ++report.tags_pruned;
    }
    LOAD_TRY(prune_edges(*tagged_edges, live_tag_links, kTagged, report.tag_links_pruned));
    LOAD_TRY(prune_edges(*subtag_edges, subtags, kSubtag, report.subtag_edges_pruned));
  }

  // 7. Writes.
  for (const auto& n : notes) {
    LOAD_TRY(st.after(session.upsert_node(options.label, n.id, NodeWriteRecord{n.properties, 1, {}})));
    ++report.notes_loaded;
  }
  for (const auto& [id, key] : placeholders) {
    PropertyMap props{{"key", Value::str(key)}, {"placeholder", Value::boolean(true)}, {"title", Value::str(key)}};
    LOAD_TRY(st.after(session.upsert_node(options.label, id, NodeWriteRecord{std::move(props), 1, {}})));
    ++report.placeholders_created;
  }
  for (const auto& [src, dst] : link_pairs) {
    LOAD_TRY(st.after(session.upsert_edge(options.edge_type, src, dst, PropertyMap{}, 0)));
  }
  for (const auto& p : link_pairs) report.links_resolved += resolved_links.count(p);
  for (const auto& [src, dst] : embed_pairs) {
    LOAD_TRY(st.after(session.upsert_edge(kEmbeds, src, dst, PropertyMap{}, 0)));
  }
  for (const auto& p : embed_pairs) report.embeds_resolved += resolved_embeds.count(p);
  for (const auto& [id, name] : tags) {
    PropertyMap props{{"name", Value::str(name)}};
    LOAD_TRY(st.after(session.upsert_node(kTag, id, NodeWriteRecord{std::move(props), 1, {}})));
    ++report.tags_loaded;
  }
  for (const auto& [src, dst] : tag_links) {
    LOAD_TRY(st.after(session.upsert_edge(kTagged, src, dst, PropertyMap{}, 0)));
  }
  report.tag_links = tag_links.size();
  for (const auto& [child, parent] : subtags) {
    LOAD_TRY(st.after(session.upsert_edge(kSubtag, child, parent, PropertyMap{}, 0)));
  }
  report.subtag_edges = subtags.size();
  return report;
}

LoadResult<std::vector<note::ParsedNote>> read_vault(const std::string& root) {
  std::vector<WalkEntry> entries;
  if (!walk(root, root, entries)) return std::unexpected(LoadError{fmt::format("walking vault at {}", root)});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  std::vector<note::ParsedNote> notes;
  notes.reserve(entries.size());
  for (const auto& e : entries) notes.push_back(note::parse(e.path, e.content));
  return notes;
}

}  // namespace velk::vault
