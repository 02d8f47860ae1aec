#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "storage/store/object_store_path.h"

namespace velk {
struct StoreHandle;
}

// Object names of a namespace. Every name lies under the root: the store's
// prefix (when non-empty), then the namespace.
namespace velk::paths {

// Joins prefix, namespace and segments with "/", splits at every "/", drops
// empty pieces and encodes each piece as one path part. Segments may hold
// "/" (a stored relative path counts as its pieces).
ObjectPath join_under(std::string_view prefix, std::string_view ns, std::span<const std::string_view> segments);
ObjectPath join(const StoreHandle& h, std::span<const std::string_view> segments);
ObjectPath join(const StoreHandle& h, std::initializer_list<std::string_view> segments);

// Sixteen zero-padded lower-case hexadecimal digits.
std::string hex16(uint64_t v);

ObjectPath manifest_body(const StoreHandle& h, uint64_t version);     // manifest/v{V:016x}.json
ObjectPath manifest_pointer(const StoreHandle& h, uint64_t version);  // manifest/pointer/p{V:016x}.json
ObjectPath wal_segment(const StoreHandle& h, uint64_t seq);           // wal/{S:016x}.wal
// sst/level{N}/{file}; an empty file name gives the level directory.
ObjectPath sst_level_dir(const StoreHandle& h, uint32_t level, std::string_view file);
// A user-chosen name (edge type, property names) as one piece of an object
// name: every byte outside [A-Za-z0-9_-] becomes "%XX" (upper-case hex), so
// no name can add a "/" or a "." of its own; an encoded form longer than
// kMaxNamePartBytes is replaced by the sixteen hex digits of the raw name's
// XXH3-64. Descriptors keep the name verbatim; readers follow their paths.
inline constexpr size_t kMaxNamePartBytes = 96;
std::string percent_encode_name(std::string_view name);
std::string object_name_part(std::string_view name);
// The length rule alone, for pieces encoded from several names: `encoded`,
// or the hash of `raw` when `encoded` is too long.
std::string bound_name_part(std::string encoded, std::string_view raw);

// "{a}-{b}-{c}.{suffix}", the name of a table or sidecar file.
std::string table_file_name(std::string_view a, std::string_view b, std::string_view c, std::string_view suffix);

// Fixed names, passed to join as they stand.
inline constexpr std::string_view kCurrentPointer[] = {"manifest", "current.json"};
inline constexpr std::string_view kMemtableSnapshot[] = {"memtable_snapshot.bin"};
inline constexpr std::string_view kWalDir[] = {"wal"};

}  // namespace velk::paths
