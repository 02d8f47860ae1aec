#include "storage/snapshot/string_column_proof.h"

#include "storage/snapshot/node_table_access.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk::table_reads {

StorageResult<bool> table_holds_only_strings(const Snapshot& snap, const SstDescriptor& d, std::string_view property,
                                             const runtime::QueryContext* ctx) {
  const FileMetadataPtr md = VELK_TRY(table_metadata(snap, d, snap.object_path(d.path), ctx));
  const parquet::SchemaDescriptor& schema = *md->schema();
  const int column = node_sst::leaf_by_name(schema, node_sst::column_name(property));
  if (column < 0) return false;
  const parquet::ColumnDescriptor* desc = schema.Column(column);
  if (desc->physical_type() != parquet::Type::BYTE_ARRAY || !desc->logical_type() ||
      !desc->logical_type()->is_string()) {
    return false;
  }
  const int overflow = node_sst::leaf_by_name(schema, node_sst::kOverflowJson);
  if (overflow < 0) return false;
  for (int g = 0; g < md->num_row_groups(); ++g) {
    auto rg = md->RowGroup(g);
    auto st = node_sst::chunk_statistics(*rg, overflow);
    if (!st || !st->HasNullCount() || st->null_count() != rg->num_rows()) return false;
  }
  return true;
}

}  // namespace velk::table_reads
