// The node property pages decoders: a whole object through the reader (header,
// footer, catalog, page index, cell pages and every value), and the header,
// footer and page-index entry decoders on the input's own bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "storage/sst/nodes/node_property_pages.h"
#include "storage/sst/nodes/node_property_pages_reader.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (size >= 192) (void)NodePropertyPages::decode_header(in.first(192));
  if (size >= 80) (void)NodePropertyPages::decode_footer(in.last(80));
  if (size >= 100) {
    auto e = NodePropertyPageIndexEntry::decode(in.first(100));
    if (e) {
      std::vector<uint8_t> again;
      e->encode(again);
      VELK_FUZZ_CHECK(NodePropertyPageIndexEntry::decode(again) == e, "an index entry re-decodes to itself");
      (void)NodePropertyPages::check_page_entry(*e, e->property_ordinal, e->page_ordinal, nullptr, UINT64_MAX, 1 << 26);
    }
  }

  NodePropertyLimits limits;
  limits.page_target_bytes = 4096;
  auto source = std::make_shared<BufferRangeSource>(shared_buffer_of(Bytes(std::string(reinterpret_cast<const char*>(data), size))));
  auto reader = NodePropertyPagesReader::open(source, limits);
  if (!reader) return 0;
  const auto& r = **reader;
  std::vector<std::string> names;
  std::vector<NodeId> ids;
  for (const auto& e : r.catalog()) {
    names.push_back(e.name);
    ids.emplace_back(e.min_node_id);
    ids.emplace_back(e.max_node_id);
  }
  (void)r.read_projected(ids, names);
  auto scrub = r.read_for_search(names);
  // Pages that verify fully also serve a projected read of one property
  // (only reads across properties can disagree on a node's ordinal).
  if (scrub && !names.empty()) {
    auto one = r.read_projected(ids, std::span<const std::string>(names.data(), 1));
    VELK_FUZZ_CHECK(one.has_value(), "verified pages serve a projected read");
  }
  return 0;
}
