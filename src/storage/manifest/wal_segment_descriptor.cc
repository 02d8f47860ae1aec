#include "storage/manifest/wal_segment_descriptor.h"

#include "core/json_reader.h"
#include "storage/manifest/json_fields.h"
#include "storage/manifest/record_reader.h"

namespace velk {

namespace mj = manifest_json;

void WalSegmentDescriptor::to_json(std::string& out) const {
  out.push_back('{');
  mj::write_u64_field(out, "seq", seq);
  mj::write_string_field(out, "path", path);
  mj::write_u64_field(out, "last_lsn", last_lsn);
  if (xxh3) mj::write_u64_field(out, "xxh3", *xxh3);
  out.push_back('}');
}

Result<WalSegmentDescriptor, json::JsonError> WalSegmentDescriptor::from_json(json::Reader& r) {
  static constexpr mj::FieldSpec kFields[] = {{"seq", true}, {"path", true}, {"last_lsn", true}, {"xxh3", false}};
  WalSegmentDescriptor d;
  VELK_TRY(mj::read_record(r, "struct WalSegmentDescriptor", kFields, [&](size_t i) -> json::JsonResult<void> {
    switch (i) {
      case 0: VELK_JSON_SET(d.seq, r.read_u64()); break;
      case 1: VELK_JSON_SET(d.path, r.read_string()); break;
      case 2: VELK_JSON_SET(d.last_lsn, r.read_u64()); break;
      default: {
        auto null = r.try_read_null();
        if (!null) return std::unexpected(null.error());
        if (!*null) VELK_JSON_SET(d.xxh3, r.read_u64());
        break;
      }
    }
    return {};
  }));
  return d;
}

}  // namespace velk
