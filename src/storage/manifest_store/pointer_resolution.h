#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/manifest_store/resolved_manifest.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

// Which manifest version of a namespace is current. Every version V has a
// body (manifest/v{V}.json), a pointer (manifest/pointer/p{V}.json, whose
// create-only put makes V current) and the hint manifest/current.json, a copy
// of the pointer written last.
namespace velk::manifest {

// Upward probes that may all succeed before resolution gives up as stale.
inline constexpr std::uint64_t kMaxPointerProbes = 8192;

// Finds the newest pointer (listing, then probing upward with HEAD; pointer 0
// and the hint when the listing shows nothing), reads the manifest it names
// and checks that the body's version is the pointer's.
//
// Errors:
//  - ObjectStore with kind NotFound only when the namespace has no pointer
//    and no hint at all, i.e. it was never bootstrapped (see
//    `namespace_is_new`);
//  - Corrupted when the body named by the pointer is missing, or when its
//    version differs ("manifest version {} does not match pointer version {}"),
//    and when a pointer found by listing or probing cannot be read back;
//  - ObjectStore for other store failures, Json for unreadable records,
//    PointerResolveStale after kMaxPointerProbes successful probes.
// Writes nothing.
StorageResult<ResolvedManifest> resolve_pointer(const StoreHandle& store);

// True for the one error of resolve_pointer that means "no manifest yet":
// the store's not-found for the hint when no pointer object exists.
bool namespace_is_new(const StorageError& resolve_error);

// The version in a pointer object's file name "p{hex}.json": at least one hex
// digit of either case, optionally after one "+", value below 2^64.
std::optional<std::uint64_t> parse_pointer_file_name(std::string_view segment);

// The object path a pointer's manifest_path text names (empty segments
// dropped).
ObjectPath body_path_of(const ManifestPointer& pointer);

}  // namespace velk::manifest
