#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/checksum.h"
#include "storage/search/vector/vector_v5_builder.h"
#include "storage/search/vector/vector_v5_reader.h"
#include "storage/store/testing/range_sources.h"

namespace velk::test {

class V5TempDir {
 public:
  V5TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() / fmt::format("velk-v5-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~V5TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  size_t entries() const {
    return std::distance(std::filesystem::directory_iterator(path_), std::filesystem::directory_iterator());
  }

 private:
  std::filesystem::path path_;
};

// NodeId whose last four bytes hold i big-endian, so ids order as i does.
inline NodeId v5_id(uint32_t i) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[12] = static_cast<uint8_t>(i >> 24);
  b[13] = static_cast<uint8_t>(i >> 16);
  b[14] = static_cast<uint8_t>(i >> 8);
  b[15] = static_cast<uint8_t>(i);
  return NodeId(b);
}

struct V5Row {
  NodeId id;
  std::vector<float> v;
  std::map<std::string, Value> filters;
};

// Rows around `clusters` seeded centres, with a bool "flag" (null every 7th
// row) and a string "colour" of three values.
inline std::vector<V5Row> clustered_rows(size_t n, size_t dim, size_t clusters, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (auto& x : c) x = 4.0f * g(rng);
  }
  std::vector<V5Row> rows;
  for (size_t i = 0; i < n; ++i) {
    V5Row r{v5_id(static_cast<uint32_t>(i + 1)), std::vector<float>(dim), {}};
    const auto& c = centres[i % clusters];
    for (size_t d = 0; d < dim; ++d) r.v[d] = c[d] + 0.3f * g(rng);
    r.filters["flag"] = i % 7 == 0 ? Value::null() : Value::boolean(i % 2 == 0);
    static const char* kColours[] = {"red", "green", "blue"};
    r.filters["colour"] = Value::str(kColours[i % 3]);
    rows.push_back(std::move(r));
  }
  return rows;
}

inline VectorIndexDescriptor v5_descriptor(uint32_t dim, VectorMetric metric) {
  VectorIndexDescriptor d;
  d.name = "idx";
  d.label = "L";
  d.property = "v";
  d.dim = dim;
  d.metric = metric;
  return d;
}

inline std::string read_object(VectorV5BuildOutput& out) {
  std::string s(out.object_len, '\0');
  auto r = out.object.read_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  EXPECT_TRUE(r.has_value());
  return s;
}

struct V5Build {
  VectorV5ExternalSettings settings;
  VectorV5BuildParams params;
};

inline StorageResult<std::optional<VectorV5BuildOutput>> build_v5(const std::vector<V5Row>& rows, VectorMetric metric,
                                                                 const V5Build& b) {
  auto builder = VectorV5ExternalBuilder::create(b.settings);
  if (!builder) return std::unexpected(builder.error());
  for (const auto& r : rows) {
    if (auto p = builder->push_row(r.id, r.v, r.filters); !p) return std::unexpected(p.error());
  }
  const uint32_t dim = rows.empty() ? 4 : static_cast<uint32_t>(rows[0].v.size());
  return VectorV5ExternalBuilder::finish(std::move(*builder), v5_descriptor(dim, metric), b.params);
}

// The object with its footer replaced (trailer rewritten to match).
inline std::string with_footer(const std::string& object, const vector_v5::Footer& f) {
  const uint64_t footer_len = byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(object.data()) + object.size() - 12);
  std::string out = object.substr(0, object.size() - 20 - footer_len);
  byte_codec::ByteWriter w;
  vector_v5::encode_footer(w, f);
  out.append(reinterpret_cast<const char*>(w.data().data()), w.size());
  out += vector_v5::encode_trailer(w.size(), checksum::crc32(w.view()));
  return out;
}

inline vector_v5::Footer footer_of(const std::string& object) {
  const auto* p = reinterpret_cast<const uint8_t*>(object.data());
  const uint64_t footer_len = byte_codec::load_u64_le(p + object.size() - 12);
  auto f = vector_v5::decode_footer_bytes(std::span<const uint8_t>(p + object.size() - 20 - footer_len, footer_len));
  EXPECT_TRUE(f.has_value());
  return *f;
}

inline StorageResult<std::shared_ptr<const VectorV5Reader>> open_bytes(std::string bytes) {
  const uint64_t len = bytes.size();
  return vector_v5::open(std::make_shared<velk::testing::MemoryRangeSource>(std::move(bytes)), len);
}

inline std::string error_text(const StorageError& e) {
  if (auto* i = e.get_if<StorageError::Invariant>()) return i->message;
  return e.to_string();
}

}  // namespace velk::test
