#include "storage/lsm/compaction_bloom.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

constexpr char kBloomMagic[8] = {'K', 'P', 'B', 'L', 'O', 'O', 'M', '\0'};
// Header (28 bytes) and trailing checksum (8 bytes) around the blocks.
constexpr uint64_t kBloomFixedBytes = 36;
constexpr uint64_t kBloomBlockBytes = 32;

}  // namespace

StorageResult<BloomDescriptor> bloom_sidecar_descriptor(std::string path, std::span<const uint8_t> body) {
  if (body.size() < kBloomFixedBytes) {
    return std::unexpected(StorageError::corrupted(path, fmt::format("bloom body too small ({} bytes)", body.size())));
  }
  const uint8_t* p = body.data();
  if (std::memcmp(p, kBloomMagic, sizeof kBloomMagic) != 0) {
    return std::unexpected(StorageError::corrupted(path, "bloom magic mismatch"));
  }
  if (p[8] != 1) {
    return std::unexpected(StorageError::corrupted(path, fmt::format("unsupported bloom format_major={}", p[8])));
  }
  const uint32_t blocks = byte_codec::load_u32_le(p + 16);
  const uint64_t expected = kBloomFixedBytes + kBloomBlockBytes * uint64_t{blocks};
  if (body.size() != expected) {
    return std::unexpected(StorageError::corrupted(
        path, fmt::format("bloom size mismatch: header says {} bytes, got {}", expected, body.size())));
  }
  if (body.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(StorageError::invariant(
        fmt::format("bloom sidecar of {} bytes does not fit its descriptor's 32-bit size", body.size())));
  }
  BloomDescriptor d;
  d.path = std::move(path);
  d.size_bytes = static_cast<uint32_t>(body.size());
  d.key_count = byte_codec::load_u64_le(p + 20);
  d.bits_per_key = p[12];
  d.block_count = blocks;
  d.xxhash3_64 = byte_codec::load_u64_le(p + body.size() - 8);
  return d;
}

StorageResult<CompactionBloomResult> write_compaction_bloom_sidecar(const CompactionContext& ctx,
                                                                    CompactionBloomInput input) {
  if (!input.bloom) return CompactionBloomResult{};
  // The scope is a user's label or edge type name: encoded, it cannot add a
  // "/" or a "." to the object name.
  const std::string name = paths::table_file_name(input.table_id.to_string(), input.kind,
                                                  paths::object_name_part(input.scope), "bloom");
  const std::vector<uint8_t> encoded = input.bloom->encode();
  input.bloom.reset();
  auto body = std::make_shared<const std::string>(encoded.begin(), encoded.end());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body->data()), body->size());
  BloomDescriptor descriptor = VELK_TRY(bloom_sidecar_descriptor(fmt::format("sst/level{}/{}", input.level, name), bytes));

  SharedChunks chunks;
  chunks.chunks.push_back(SharedBuffer::from_string(std::move(body)));
  VELK_TRY(upload_bytes(*ctx.store.store, paths::sst_level_dir(ctx.store, input.level, name), chunks, ctx.runtime));
  return CompactionBloomResult{std::move(descriptor), true};
}

}  // namespace velk
