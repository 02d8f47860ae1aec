#include "load/vault_load.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/pmap/seeded_hash.h"
#include "load/source_file.h"
#include "load/vault_walk.h"
#include "storage/snapshot/snapshot.h"

namespace velk::vault {

namespace {

using load::LoadError;
using load::LoadResult;

LoadError storage(const StorageError& e) { return LoadError{e.to_string()}; }

// Keyed by note names and paths, which users choose: seeded hashing.
template <class V>
using StringMap = std::unordered_map<std::string, V, pmap::SeededHash>;
using StringSet = std::unordered_set<std::string, pmap::SeededHash>;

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

struct Identity {
  std::string key;
  NodeId id;
};

std::vector<Identity> identities(const std::vector<note::ParsedNote>& notes, uint64_t& collisions) {
  StringSet name_keys;
  for (const auto& n : notes) name_keys.insert(n.key);
  StringSet taken;
  std::vector<Identity> out;
  out.reserve(notes.size());
  for (const auto& n : notes) {
    if (taken.insert(n.key).second) {
      out.push_back({n.key, n.id});
      continue;
    }
    ++collisions;
    const std::string base = note::path_key(note::without_note_extension(n.path));
    std::string key = base;
    for (uint64_t k = 2; name_keys.count(key) || taken.count(key); ++k) key = fmt::format("{}~{}", base, k);
    taken.insert(key);
    out.push_back({key, note::hashed_id(key)});
  }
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

  // 1. Note keys. Every note file is its own node. The first note in path
  // order with a name key keeps it, and so its id; a later note with the
  // same key is keyed by its path (note::path_key of the relative path less
  // its Markdown extension: "Projects/2024/My Plan.md" gives
  // "projects/2024/my-plan"), and when that is taken too (by any note's name
  // key, as for a root note, or by an earlier path key) by the first of
  // "<path key>~2", "<path key>~3", ... that is free. Unique names thus keep
  // the ids they always had, and the keys follow from the paths alone.
  const std::vector<Identity> ident = identities(notes, report.name_collisions);
  StringMap<NodeId> note_keys;
  note_keys.reserve(notes.size());
  for (const auto& i : ident) note_keys.emplace(i.key, i.id);
  // Folder paths: a note's whole path key, then every shorter tail of it
  // that starts at a folder boundary; the first note in path order wins.
  StringMap<NodeId> note_paths;
  for (size_t i = 0; i < notes.size(); ++i) {
    note_paths.emplace(note::path_key(note::without_note_extension(notes[i].path)), ident[i].id);
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    const std::string full = note::path_key(note::without_note_extension(notes[i].path));
    for (size_t slash = full.find('/'); slash != std::string::npos; slash = full.find('/', slash + 1)) {
      note_paths.emplace(full.substr(slash + 1), ident[i].id);
    }
  }

  // 2. Aliases: a note's own key wins, then the earliest note.
  StringMap<NodeId> aliases;
  for (size_t i = 0; i < notes.size(); ++i) {
    for (const auto& a : notes[i].aliases) {
      if (note_keys.count(a) || aliases.count(a)) continue;
      aliases.emplace(a, ident[i].id);
      ++report.aliases_registered;
    }
  }

  // 3. Links and embeds. A target with a folder path names the note at that
  // path (or whose path ends so); one that names none falls back to its
  // last component, like a bare name.
  std::vector<IdPair> link_pairs, embed_pairs;
  std::map<NodeId, std::string> placeholders;
  std::set<IdPair> resolved_links, resolved_embeds;
  auto resolve = [&](const NodeId& src, const std::string& target, std::vector<IdPair>& pairs,
                     std::set<IdPair>& resolved, uint64_t& dangling) {
    std::string_view t = target;
    if (const size_t slash = t.rfind('/'); slash != std::string_view::npos) {
      if (auto it = note_paths.find(target); it != note_paths.end()) {
        pairs.emplace_back(src, it->second);
        resolved.insert(pairs.back());
        return;
      }
      t = t.substr(slash + 1);
    }
    const std::string bare(t);
    if (auto it = note_keys.find(bare); it != note_keys.end()) {
      pairs.emplace_back(src, it->second);
      resolved.insert(pairs.back());
    } else if (auto a = aliases.find(bare); a != aliases.end()) {
      pairs.emplace_back(src, a->second);
      resolved.insert(pairs.back());
    } else {
      ++dangling;
      if (options.placeholders) {
        const NodeId pid = note::hashed_id(bare);
        pairs.emplace_back(src, pid);
        placeholders.emplace(pid, bare);
      }
    }
  };
  for (size_t i = 0; i < notes.size(); ++i) {
    for (const auto& t : notes[i].links) resolve(ident[i].id, t, link_pairs, resolved_links, report.links_dangling);
    for (const auto& t : notes[i].embeds) {
      resolve(ident[i].id, t, embed_pairs, resolved_embeds, report.embeds_dangling);
    }
  }
  dedup_pairs(link_pairs);
  dedup_pairs(embed_pairs);

  // 4. Tags and their hierarchy.
  std::map<NodeId, std::string> tags;
  std::vector<IdPair> tag_links;
  std::set<IdPair> subtags;
  for (size_t i = 0; i < notes.size(); ++i) {
    for (const auto& s : notes[i].tags) {
      const NodeId id = tag_id(s);
      tags.emplace(id, s);
      tag_links.emplace_back(ident[i].id, id);
      // Each ancestor is hashed and kept as a text of its own: unbounded,
      // that is quadratic in the tag's length. A tag deeper than
      // kMaxTagDepth levels keeps its node and its note's edge, and its
      // parent is its ancestor of kMaxTagDepth - 1 levels: the levels
      // between get no nodes.
      std::string_view c = s;
      size_t cut = c.size();
      size_t levels = 1;
      for (size_t slash = c.find('/', 1); slash != std::string_view::npos; slash = c.find('/', slash + 1)) {
        if (++levels == kMaxTagDepth) cut = slash;
      }
      NodeId cid = id;
      while (true) {
        size_t slash = c.rfind('/');
        if (slash == std::string_view::npos || slash == 0) break;
        if (slash > cut) slash = cut;
        std::string_view p = c.substr(0, slash);
        const NodeId pid = tag_id(p);
        tags.emplace(pid, std::string(p));
        subtags.emplace(cid, pid);
        c = p;
        cid = pid;
      }
    }
  }

  Staging st{session, options, report};

  // 6. Pruning against the committed state before the first write.
  if (options.prune) {
    std::set<NodeId> live_notes;
    for (const auto& i : ident) live_notes.insert(i.id);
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
  for (size_t i = 0; i < notes.size(); ++i) {
    const note::ParsedNote& n = notes[i];
    PropertyMap props = n.properties;
    if (ident[i].key != n.key) props.insert("key", Value::str(ident[i].key));
    LOAD_TRY(st.after(session.upsert_node(options.label, ident[i].id, NodeWriteRecord{std::move(props), 1, {}})));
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
  // The walk's message names the file or directory and the cause.
  if (auto ok = load::check_path_text(root); !ok) {
    return std::unexpected(LoadError{fmt::format("walking vault at {}: {}", load::shown_path(root), ok.error())});
  }
  if (auto walked = walk(root, root, entries); !walked) {
    return std::unexpected(LoadError{fmt::format("walking vault at {}: {}", root, walked.error().message)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  std::vector<note::ParsedNote> notes;
  notes.reserve(entries.size());
  for (const auto& e : entries) notes.push_back(note::parse(e.path, e.content));
  return notes;
}

}  // namespace velk::vault
