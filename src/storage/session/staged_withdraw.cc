#include "storage/session/staged_withdraw.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velk {

size_t pending_record_count(const WriterSession& session) {
  return session.has_pending() ? session.pending_records().size() : 0;
}

void withdraw_staged_after(WriterSession& session, size_t keep) {
  // Only the failure path comes here: copying the batch out is its cost.
  std::vector<StagedRecord> kept = session.pending_records();
  if (keep >= kept.size()) return;
  if (keep == 0) return session.discard_staged();
  kept.resize(keep);
  // The kept payloads share the old segment's chunks, so they outlive its
  // clearing; staged again in order under their own LSNs, they rebuild the
  // segment, the key order and the overlay as they stood.
  session.discard_staged();
  for (const StagedRecord& r : kept) {
    const std::optional<std::string_view> payload = r.payload ? std::optional(r.payload.view()) : std::nullopt;
    auto staged = session.stage(r.key, payload, r.lsn);
    VELK_ASSERT(staged.has_value(), "restaging a record that was staged before cannot fail");
    // The unique index went back to the last commit: it learns the kept
    // node writes again, as their staging taught it.
    const auto* node = r.key.if_node();
    if (node == nullptr) continue;
    if (!r.payload) {
      session.unique_index()->remove_node(node->id);
      continue;
    }
    auto record = NodeWriteRecord::from_json(r.payload.view());
    if (!record) continue;  // a payload this session staged always decodes
    std::vector<std::string> names;
    for (uint32_t l : record->labels) {
      if (auto n = session.label_dict().name(l)) names.emplace_back(*n);
    }
    session.unique_index()->insert_node(node->id, names, record->properties);
  }
}

}  // namespace velk
