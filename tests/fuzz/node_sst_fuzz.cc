// The node table readers over arbitrary bytes: opening, planning, whole and
// projected reads, point lookups and decoding into nodes fail cleanly.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "storage/sst/nodes/node_sst_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk;
  const SharedBuffer bytes = SharedBuffer::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));
  static const LabelDef label{"L", {{"age", DataTypeKind::Int64}, {"emb", DataType::float_vector(2)},
                                    {"q", DataType::int8_vector(2)}, {"j", DataTypeKind::Json}}};
  static const LabelDict names = LabelDict::from_names({"a", "b"});
  (void)node_sst::lookup_rows_by_id(bytes, label.properties, NodeId(), names, "L");
  auto md = node_sst::load_metadata(bytes);
  if (!md) return 0;
  (void)node_sst::candidate_row_groups(**md, {});
  for (const LabelDef& l : {label, LabelDef{}}) {
    auto sst = NodeSst::open_checked(l, bytes);
    if (!sst) continue;
    auto batches = node_sst::read_projected_batches(*sst, {}, std::nullopt);
    if (!batches) continue;
    NodeScanRequest req;
    req.properties = l.properties;
    req.label_names = &names;
    std::vector<StoredNode> out;
    for (const auto& b : *batches) (void)node_sst::scan_batch_filtered(*b, req, out);
    (void)node_sst::read_rows_by_ordinals(*sst, *md, {0});
  }
  return 0;
}
