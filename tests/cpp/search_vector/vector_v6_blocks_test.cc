#include "storage/search/vector/vector_v6_blocks.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "core/checksum.h"

#include "storage/search/spool_io.h"

namespace velk {
namespace {

using namespace vector_v6;

std::vector<uint8_t> file_bytes(int fd) {
  std::vector<uint8_t> out(*search::file_length(fd));
  EXPECT_TRUE(search::pread_exact(fd, 0, out));
  return out;
}

TEST(VectorV6Blocks, WritesAtThePositionAndFetchesBack) {
  auto file = open_spool_tempfile().value();
  ASSERT_TRUE(search::write_all(file.fd(), std::vector<uint8_t>{1, 2, 3, 4, 5}));
  std::vector<uint8_t> raw(3000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i % 7);
  auto ref = write_block(raw, file.fd(), 3, "vector page");
  ASSERT_TRUE(ref) << ref.error().to_string();
  EXPECT_EQ(ref->offset, 5u);
  EXPECT_EQ(ref->raw_len, 3000u);
  EXPECT_LT(ref->stored_len, 3000u);
  const auto bytes = file_bytes(file.fd());
  ASSERT_EQ(bytes.size(), 5 + ref->stored_len);
  auto back = fetch_block(std::span(bytes).subspan(5), *ref, "vector page");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, raw);

  auto empty = write_block({}, file.fd(), 3, "vector page");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "invariant violation: vector v6 vector page raw length is invalid");
}

TEST(VectorV6Blocks, FetchRefusesDamagedBlocks) {
  auto file = open_spool_tempfile().value();
  const std::vector<uint8_t> raw(100, 0x61);
  const auto ref = write_block(raw, file.fd(), 3, "l").value();
  const auto stored = file_bytes(file.fd());
  const std::string pre = "invariant violation: vector v6 filter posting block ";
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&, search::SearchBlockRef&)> edit;
    std::string want;
  };
  auto recrc = [](std::vector<uint8_t>& b, search::SearchBlockRef& r) { r.crc32 = checksum::crc32(b); };
  const std::vector<Case> cases = {
      {"one byte short", [](auto& b, auto&) { b.pop_back(); },
       pre + fmt::format("range returned {} bytes, expected {}", ref.stored_len - 1, ref.stored_len)},
      {"a flipped byte", [](auto& b, auto&) { b[b.size() / 2] ^= 1; }, pre + "compressed checksum mismatch"},
      {"raw length 0", [](auto&, auto& r) { r.raw_len = 0; }, pre + "raw length is invalid"},
      {"frame longer than its raw length", [](auto&, auto& r) { r.raw_len = 99; },
       pre + "range returned 100 bytes, expected 99"},
      {"frame shorter than its raw length", [](auto&, auto& r) { r.raw_len = 101; },
       pre + "range returned 100 bytes, expected 101"},
      {"raw digest differs", [](auto&, auto& r) { r.xxh3 ^= 1; }, pre + "raw checksum mismatch"},
      {"not a zstd frame",
       [&](auto& b, auto& r) {
         std::fill(b.begin(), b.end(), 0x55);
         recrc(b, r);
       },
       pre + "decode failed: Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    auto bytes = stored;
    auto r = ref;
    c.edit(bytes, r);
    auto got = fetch_block(bytes, r, "filter posting block");
    EXPECT_EQ(got ? "ok" : got.error().to_string(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velk
