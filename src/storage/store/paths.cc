#include "storage/store/paths.h"

#include <vector>

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/store/store_handle.h"

namespace velk::paths {

namespace {
void split_into(std::string_view text, std::vector<std::string_view>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}
}  // namespace

ObjectPath join_under(std::string_view prefix, std::string_view ns, std::span<const std::string_view> segments) {
  std::vector<std::string_view> pieces;
  split_into(prefix, pieces);
  split_into(ns, pieces);
  for (auto seg : segments) split_into(seg, pieces);
  return ObjectPath::from_parts(pieces);
}

ObjectPath join(const StoreHandle& h, std::span<const std::string_view> segments) {
  return join_under(h.prefix, h.namespace_name, segments);
}

ObjectPath join(const StoreHandle& h, std::initializer_list<std::string_view> segments) {
  return join(h, std::span<const std::string_view>(segments.begin(), segments.size()));
}

std::string hex16(uint64_t v) { return fmt::format("{:016x}", v); }

ObjectPath manifest_body(const StoreHandle& h, uint64_t version) {
  std::string file = fmt::format("v{}.json", hex16(version));
  return join(h, {"manifest", file});
}

ObjectPath manifest_pointer(const StoreHandle& h, uint64_t version) {
  std::string file = fmt::format("p{}.json", hex16(version));
  return join(h, {"manifest", "pointer", file});
}

ObjectPath wal_segment(const StoreHandle& h, uint64_t seq) {
  std::string file = fmt::format("{}.wal", hex16(seq));
  return join(h, {"wal", file});
}

ObjectPath sst_level_dir(const StoreHandle& h, uint32_t level, std::string_view file) {
  std::string dir = fmt::format("level{}", level);
  return join(h, {"sst", dir, file});
}

std::string percent_encode_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string bound_name_part(std::string encoded, std::string_view raw) {
  if (encoded.size() <= kMaxNamePartBytes) return encoded;
  return hex16(checksum::xxh3_64(raw));
}

std::string object_name_part(std::string_view name) { return bound_name_part(percent_encode_name(name), name); }

std::string table_file_name(std::string_view a, std::string_view b, std::string_view c, std::string_view suffix) {
  return fmt::format("{}-{}-{}.{}", a, b, c, suffix);
}

}  // namespace velk::paths
