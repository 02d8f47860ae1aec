#include "storage/manifest/manifest.h"

#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/manifest_encoder.h"
#include "storage/manifest/record_reader.h"
#include "storage/manifest/schema_json.h"

namespace velk {

namespace mj = manifest_json;
using json::JsonResult;
using mj::FieldSpec;

Manifest Manifest::next_version(const Uuid& writer) const {
  const timestamp::Timestamp now = timestamp::now();
  Manifest m;
  // A commit appends a segment to the copy: with room for it the copied
  // list is not moved again.
  m.wal_segments.reserve(wal_segments.size() + 1);
  m = *this;
  m.version = version + 1;
  m.writer_id = writer;
  m.created_at = now;
  return m;
}

Result<std::string, json::JsonError> Manifest::to_json() const { return mj::write_manifest(*this, nullptr); }

Result<std::string, json::JsonError> manifest_json::write_manifest(const Manifest& m,
                                                                   const std::string_view* encoded_wal_segments) {
  const auto& [version, epoch, writer_id, created_at, schema, ssts, wal_segments, label_dict, vector_indexes,
               text_indexes, search_index_builds, search_lsm] = m;
  std::string out;
  out.reserve(1024 + ssts.size() * 2048 + (encoded_wal_segments ? encoded_wal_segments->size() : 0));
  out.push_back('{');
  mj::write_u64_field(out, "version", version);
  mj::write_u64_field(out, "epoch", epoch);
  mj::write_uuid_field(out, "writer_id", writer_id);
  mj::write_utc_timestamp(out, created_at);
  mj::write_key(out, "schema");
  schema_json::to_json(out, schema);
  mj::write_key(out, "ssts");
  out.push_back('[');
  for (size_t i = 0; i < ssts.size(); ++i) {
    if (i) out.push_back(',');
    VELK_TRY(ssts[i].to_json(out));
  }
  out.push_back(']');
  if (encoded_wal_segments) {
    mj::write_key(out, "wal_segments");
    out.push_back('[');
    out.append(*encoded_wal_segments);
    out.push_back(']');
  } else {
    mj::write_record_list(out, "wal_segments", wal_segments);
  }
  mj::write_key(out, "label_dict");
  mj::write_string_array(out, label_dict.names());
  mj::write_key(out, "vector_indexes");
  out.push_back('[');
  for (size_t i = 0; i < vector_indexes.size(); ++i) {
    if (i) out.push_back(',');
    VELK_TRY(vector_indexes[i].to_json(out));
  }
  out.push_back(']');
  mj::write_record_list(out, "text_indexes", text_indexes);
  mj::write_record_list(out, "search_index_builds", search_index_builds);
  mj::write_record_list(out, "search_lsm", search_lsm);
  out.push_back('}');
  return out;
}

Result<Manifest, json::JsonError> Manifest::from_json(std::string_view bytes) {
  static constexpr FieldSpec kFields[] = {
      {"version", true},       {"epoch", true},          {"writer_id", true},      {"created_at", true},
      {"schema", true},        {"ssts", false},          {"wal_segments", false},  {"label_dict", false},
      {"vector_indexes", false}, {"text_indexes", false}, {"search_index_builds", false}, {"search_lsm", false}};
  json::Reader r(bytes);
  Manifest m;
  VELK_TRY(mj::read_record(r, "struct Manifest", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(m.version, r.read_u64()); break;
      case 1: VELK_JSON_SET(m.epoch, r.read_u64()); break;
      case 2: VELK_JSON_SET(m.writer_id, mj::read_uuid(r)); break;
      case 3: VELK_JSON_SET(m.created_at, mj::read_utc_timestamp(r)); break;
      case 4: VELK_JSON_SET(m.schema, schema_json::from_json(r)); break;
      case 5: VELK_JSON_SET(m.ssts, mj::read_records<SstDescriptor>(r)); break;
      case 6: VELK_JSON_SET(m.wal_segments, mj::read_records<WalSegmentDescriptor>(r)); break;
      case 7: {
        std::vector<std::string> names;
        VELK_JSON_SET(names, mj::read_string_list(r));
        m.label_dict = LabelDict::from_names(std::move(names));
        break;
      }
      case 8: VELK_JSON_SET(m.vector_indexes, mj::read_records<VectorIndexDescriptor>(r)); break;
      case 9: VELK_JSON_SET(m.text_indexes, mj::read_records<TextIndexDescriptor>(r)); break;
      case 10: VELK_JSON_SET(m.search_index_builds, mj::read_records<SearchIndexBuildState>(r)); break;
      default: VELK_JSON_SET(m.search_lsm, mj::read_records<SearchLsmState>(r)); break;
    }
    return {};
  }));
  VELK_TRY(r.finish());
  return m;
}

std::string ManifestPointer::to_json() const {
  std::string out;
  out.push_back('{');
  mj::write_u64_field(out, "version", version);
  mj::write_u64_field(out, "epoch", epoch);
  mj::write_string_field(out, "manifest_path", manifest_path);
  out.push_back('}');
  return out;
}

Result<ManifestPointer, json::JsonError> ManifestPointer::from_json(std::string_view bytes) {
  static constexpr FieldSpec kFields[] = {{"version", true}, {"epoch", true}, {"manifest_path", true}};
  json::Reader r(bytes);
  ManifestPointer p;
  VELK_TRY(mj::read_record(r, "struct ManifestPointer", kFields, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(p.version, r.read_u64()); break;
      case 1: VELK_JSON_SET(p.epoch, r.read_u64()); break;
      default: VELK_JSON_SET(p.manifest_path, r.read_string()); break;
    }
    return {};
  }));
  VELK_TRY(r.finish());
  return p;
}

}  // namespace velk
