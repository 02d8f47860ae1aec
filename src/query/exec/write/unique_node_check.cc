#include "query/exec/write/unique_node_check.h"

#include <fmt/format.h>

#include "core/text.h"
#include "query/exec/query_error.h"
#include "query/exec/write/write_checks.h"

namespace velk::writer {

namespace {

std::string storage_text(StorageError e) { return exec::ExecError(std::move(e)).to_string(); }

}  // namespace

std::optional<std::string> check_unique_node_upserts(const WriterSession& session,
                                                     std::span<const std::string> labels,
                                                     const PropertyMap& properties,
                                                     const std::optional<NodeId>& own_id) {
  const Schema& schema = session.manifest().schema;
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (!p.unique) continue;
      const Value* v = properties.get(p.name);
      if (!v) continue;
      auto holder = find_unique_holder(session, label, p.name, *v, own_id);
      if (!holder) return storage_text(std::move(holder.error()));
      if (*holder) return fmt::format("{}.{} = {} already exists (unique constraint)", label, p.name,
                                          text::clip_input(v->fmt_debug()));
    }
  }
  auto composite = check_composite_unique(session, labels, properties, own_id);
  if (!composite) {
    const exec::ExecError& e = composite.error();
    if (const auto* c = e.get_if<exec::ExecError::ConstraintViolation>()) return c->message;
    return e.to_string();
  }
  return std::nullopt;
}

}  // namespace velk::writer
