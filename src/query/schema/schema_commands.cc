#include "query/schema/schema_commands.h"

#include <utility>

#include "query/exec/show.h"
#include "storage/snapshot/snapshot.h"

namespace velk::query::schema {

namespace {

std::vector<std::string> names_of(const std::vector<ast::Ident>& idents) {
  std::vector<std::string> out;
  out.reserve(idents.size());
  for (const ast::Ident& i : idents) out.push_back(i.name);
  return out;
}

StorageResult<SchemaCommandOutput> nothing(StorageResult<void> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return SchemaCommandOutput{};
}

}  // namespace

StorageResult<SchemaCommandOutput> execute_schema_command(WriterSession& session, const CacheSet& cache,
                                                          const ast::Clause& clause) {
  if (const auto* show = clause.as<ast::ShowClause>()) {
    Snapshot snap = Snapshot::capture(session);
    SchemaCommandOutput out;
    out.columns = exec::schema::show_columns();
    out.rows = show->kind == ast::ShowKind::Indexes ? exec::schema::show_indexes(snap.manifest())
                                                    : exec::schema::show_constraints(snap.manifest());
    return out;
  }
  if (const auto* c = clause.as<ast::CreateVectorIndex>()) {
    VectorIndexRequest req;
    req.name = c->name.name;
    req.label = c->label.name;
    req.property = c->property.name;
    req.dim = c->dimension;
    req.metric = static_cast<VectorMetric>(static_cast<uint8_t>(c->metric));
    req.quantization = static_cast<VectorQuantization>(static_cast<uint8_t>(c->options.quantization));
    req.r = c->options.r;
    req.l_build = c->options.l_build;
    req.alpha = c->options.alpha;
    req.if_not_exists = c->if_not_exists;
    return nothing(create_vector_index(session, req));
  }
  if (const auto* d = clause.as<ast::DropVectorIndex>()) {
    return nothing(drop_vector_index(session, cache, d->index.name.name, d->index.if_exists));
  }
  if (const auto* c = clause.as<ast::CreateFulltextIndex>()) {
    const std::vector<std::string> props = names_of(c->properties);
    return nothing(create_text_index(session, c->name.name, c->label.name, props, c->if_not_exists));
  }
  if (const auto* d = clause.as<ast::DropIndex>()) {
    return nothing(drop_text_index(session, cache, d->name.name, d->if_exists));
  }
  if (const auto* c = clause.as<ast::CreateIndex>()) {
    const std::vector<std::string> props = names_of(c->properties);
    if (props.size() == 1) return nothing(create_property_index(session, c->label.name, props[0], c->if_not_exists));
    if (props.empty()) return std::unexpected(StorageError::invariant("CREATE INDEX without a property"));
    std::optional<std::string> name;
    if (c->name) name = c->name->name;
    return nothing(create_composite_index(session, name, c->label.name, props, c->if_not_exists));
  }
  if (const auto* c = clause.as<ast::CreateConstraint>()) {
    const std::vector<std::string> props = names_of(c->properties);
    std::optional<std::string> name;
    if (c->name) name = c->name->name;
    return nothing(create_unique_constraint(session, name, c->label.name, props, c->if_not_exists));
  }
  return std::unexpected(StorageError::invariant("not a schema command"));
}

}  // namespace velk::query::schema
