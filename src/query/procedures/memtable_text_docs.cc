#include "query/procedures/memtable_text_docs.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/byte_codec.h"
#include "core/runtime/runtime.h"
#include "storage/record/value.h"
#include "storage/snapshot/memtable_node_walk.h"
#include "storage/snapshot/snapshot.h"
#include "storage/text/tokenize.h"

namespace velk::procedure {

// Token texts and their ids, shared by every version of one memtable's
// documents of one label and property list; ids are never reused.
struct TermDictionary {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids;
  std::vector<const std::string*> names;

  // Under `mu`.
  uint32_t intern(std::string_view token) {
    auto it = ids.find(token);
    if (it != ids.end()) return it->second;
    const auto id = static_cast<uint32_t>(names.size());
    auto [slot, fresh] = ids.emplace(std::string(token), id);
    names.push_back(&slot->first);
    return id;
  }
};

namespace {

constexpr uint32_t kDeadlineEvery = 4096;

// What the memtable keeps for one (label, properties): the newest version
// built and the tree it was built from (holding the tree keeps its root from
// being reused by a later version).
struct Slot {
  std::mutex mu;
  std::optional<MemtableMap::Tree> version;
  std::shared_ptr<const MemtableTextDocs> docs;
  std::mutex build_mu;
};

std::string slot_key(std::string_view label, const std::vector<std::string>& properties) {
  std::string key = "exact-bm25-docs";
  key.push_back('\0');
  key.append(label);
  for (const auto& p : properties) {
    key.push_back('\0');
    key.append(p);
  }
  return key;
}

bool staged_node_changes(const Snapshot& snapshot) {
  const MemtableMap* staged = snapshot.staged_map();
  if (!staged) return false;
  auto it = staged->tree().lower_bound(MemKey::node(NodeId()));
  return it != staged->tree().end() && it.key().is_node();
}

// Still right for a search allowing documents of `limit` bytes: no document
// left untokenised would now be accepted.
bool serves_limit(const MemtableTextDocs& docs, uint64_t limit) { return limit < docs.smallest_untokenised(); }

}  // namespace

struct MemtableTextDocsBuild {
  static StorageResult<std::shared_ptr<const MemtableTextDocs>> run(const Snapshot& snapshot,
                                                                    const MemtableMap::Tree& tree,
                                                                    std::string_view label,
                                                                    const std::vector<std::string>& properties,
                                                                    uint64_t limit, const MemtableTextDocs* previous,
                                                                    const runtime::QueryContext* ctx) {
    auto out = std::make_shared<MemtableTextDocs>();
    out->dictionary_ = previous ? previous->dictionary_ : std::make_shared<TermDictionary>();
    out->built_limit_ = limit;
    TermDictionary& dict = *out->dictionary_;
    const std::optional<uint32_t> label_id = snapshot.label_dict().get(label);
    std::span<const MemtableTextDocs::Entry> before;
    if (previous) before = previous->entries_;
    size_t j = 0;
    uint32_t counter = 0;
    std::string scratch;
    std::u32string run;
    MemtableChainIter it(tree, nullptr, MemKey::node(NodeId()), MemKey::node(NodeId::from_bytes(kMaxBytes)));
    while (auto item = it.next()) {
      const MemKey::Node* key = item->first.if_node();
      if (!key) continue;
      if (++counter == kDeadlineEvery) {
        counter = 0;
        if (ctx && ctx->should_stop()) return std::unexpected(StorageError::timeout());
      }
      const MemtableEntry& entry = item->second;
      MemtableTextDocs::Entry e{key->id, entry.lsn, nullptr};
      while (j < before.size() && before[j].id < key->id) ++j;
      // The same version of the node: its document is the one already made,
      // unless it was left untokenised and would now be accepted.
      if (j < before.size() && before[j].id == key->id && before[j].lsn == entry.lsn &&
          (!before[j].doc || before[j].doc->tokenised || before[j].doc->bytes > limit)) {
        e.doc = before[j].doc;
      } else if (!entry.is_tombstone() && label_id) {
        auto node = VELK_TRY(decode_memtable_node_of_label(snapshot, key->id, entry, *label_id, properties));
        if (node) e.doc = VELK_TRY(tokenise(node->id, node->properties, properties, limit, dict, scratch, run, ctx));
      }
      out->entries_.push_back(std::move(e));
    }
    index(*out);
    return std::shared_ptr<const MemtableTextDocs>(std::move(out));
  }

 private:
  static constexpr std::array<uint8_t, 16> kMaxBytes = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  // The document of a node as the exact scan would see it: nothing without
  // a string text property.
  static StorageResult<std::shared_ptr<const MemtableTextDocs::Doc>> tokenise(
      const NodeId& id, const PropertyMap& props, const std::vector<std::string>& names, uint64_t limit,
      TermDictionary& dict, std::string& scratch, std::u32string& run, const runtime::QueryContext* ctx) {
    using R = std::shared_ptr<const MemtableTextDocs::Doc>;
    auto doc = std::make_shared<MemtableTextDocs::Doc>();
    doc->id = id;
    bool any = false;
    for (const auto& name : names) {
      const Value* v = props.get(name);
      const std::string* s = v ? v->as_str() : nullptr;
      if (!s) continue;
      any = true;
      doc->bytes = byte_codec::saturating_add(doc->bytes, uint64_t{s->size()});
    }
    if (!any) return R();
    if (doc->bytes > limit) return R(std::move(doc));
    uint32_t since_check = 0;
    bool timed_out = false;
    {
      std::lock_guard g(dict.mu);
      const text::TokenFn on_token = [&](std::string_view token) {
        if (++since_check == kDeadlineEvery) {
          since_check = 0;
          if (ctx && ctx->deadline_passed()) timed_out = true;
        }
        if (!timed_out) doc->tokens.push_back(dict.intern(token));
      };
      for (const auto& name : names) {
        const Value* v = props.get(name);
        const std::string* s = v ? v->as_str() : nullptr;
        if (!s) continue;
        doc->length = byte_codec::saturating_add(doc->length, uint64_t{text::for_each_token(*s, scratch, run, on_token)});
        if (timed_out) return std::unexpected(StorageError::timeout());
      }
    }
    std::vector<uint32_t> sorted = doc->tokens;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size();) {
      size_t k = i;
      while (k < sorted.size() && sorted[k] == sorted[i]) ++k;
      const uint64_t n = k - i;
      doc->terms.emplace_back(sorted[i], static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max())));
      i = k;
    }
    doc->tokenised = true;
    return R(std::move(doc));
  }

  static void index(MemtableTextDocs& out) {
    {
      std::lock_guard g(out.dictionary_->mu);
      out.names_.reserve(out.dictionary_->names.size());
      for (const std::string* name : out.dictionary_->names) out.names_.push_back(*name);
    }
    out.postings_.resize(out.names_.size());
    for (const auto& e : out.entries_) {
      if (!e.doc) continue;
      const auto d = static_cast<uint32_t>(out.documents_.size());
      out.documents_.push_back(e.doc.get());
      out.lengths_.push_back(e.doc->length);
      out.total_length_ = byte_codec::saturating_add(out.total_length_, e.doc->length);
      out.largest_bytes_ = std::max(out.largest_bytes_, e.doc->bytes);
      if (!e.doc->tokenised) out.smallest_untokenised_ = std::min(out.smallest_untokenised_, e.doc->bytes);
      for (const auto& [term, tf] : e.doc->terms) out.postings_[term].emplace_back(d, tf);
    }
    for (uint32_t t = 0; t < out.postings_.size(); ++t) {
      if (!out.postings_[t].empty()) out.sorted_terms_.push_back(t);
    }
    std::sort(out.sorted_terms_.begin(), out.sorted_terms_.end(),
              [&](uint32_t a, uint32_t b) { return out.names_[a] < out.names_[b]; });
  }
};

StorageResult<std::optional<std::shared_ptr<const MemtableTextDocs>>> MemtableTextDocs::of(
    const Snapshot& snapshot, std::string_view label, const std::vector<std::string>& text_properties,
    uint64_t max_document_bytes, const runtime::QueryContext* ctx) {
  using R = std::optional<std::shared_ptr<const MemtableTextDocs>>;
  if (staged_node_changes(snapshot)) return R();
  const MemtableMap& map = snapshot.memtable_map();
  const std::string key = slot_key(label, text_properties);
  auto slot = std::static_pointer_cast<Slot>(map.reader_state(key));
  if (!slot) {
    slot = std::make_shared<Slot>();
    map.set_reader_state(key, slot);
  }
  const MemtableMap::Tree& tree = map.tree();
  auto current = [&]() -> std::shared_ptr<const MemtableTextDocs> {
    std::lock_guard g(slot->mu);
    if (slot->version && slot->version->same_root(tree) && serves_limit(*slot->docs, max_document_bytes)) {
      return slot->docs;
    }
    return nullptr;
  };
  if (auto docs = current()) return R(std::move(docs));
  std::lock_guard build(slot->build_mu);
  if (auto docs = current()) return R(std::move(docs));
  std::shared_ptr<const MemtableTextDocs> previous;
  {
    std::lock_guard g(slot->mu);
    previous = slot->docs;
  }
  auto built = VELK_TRY(
      MemtableTextDocsBuild::run(snapshot, tree, label, text_properties, max_document_bytes, previous.get(), ctx));
  std::lock_guard g(slot->mu);
  slot->version = tree;
  slot->docs = built;
  return R(std::move(built));
}

bool MemtableTextDocs::holds(const NodeId& id) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, const NodeId& x) { return e.id < x; });
  return it != entries_.end() && it->id == id;
}

const MemtableTextDocs::Doc* MemtableTextDocs::first_oversized(uint64_t limit) const {
  if (largest_bytes_ <= limit) return nullptr;
  for (const auto* d : documents_) {
    if (d->bytes > limit) return d;
  }
  return nullptr;
}

const MemtableTextDocs::Postings* MemtableTextDocs::postings(std::string_view term) const {
  auto it = std::lower_bound(sorted_terms_.begin(), sorted_terms_.end(), term,
                             [&](uint32_t t, std::string_view x) { return names_[t] < x; });
  if (it == sorted_terms_.end() || names_[*it] != term) return nullptr;
  return &postings_[*it];
}

std::vector<std::pair<std::string_view, uint64_t>> MemtableTextDocs::prefix_terms(std::string_view prefix,
                                                                                  size_t limit) const {
  std::vector<std::pair<std::string_view, uint64_t>> out;
  auto it = std::lower_bound(sorted_terms_.begin(), sorted_terms_.end(), prefix,
                             [&](uint32_t t, std::string_view x) { return names_[t] < x; });
  for (; it != sorted_terms_.end() && out.size() < limit && names_[*it].starts_with(prefix); ++it) {
    out.emplace_back(names_[*it], postings_[*it].size());
  }
  return out;
}

}  // namespace velk::procedure
