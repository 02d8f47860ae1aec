#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "vector_v5_fixture.h"

namespace velk {
namespace {

using test::error_text;
using test::v5_id;
using test::V5TempDir;

VectorV5ExternalBuilder make_builder(const V5TempDir& dir, uint64_t budget = 268435456) {
  auto b = VectorV5ExternalBuilder::create({dir.path(), budget, 16384});
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

std::string message_of(const StorageResult<void>& r) { return r ? std::string() : error_text(r.error()); }

TEST(VectorV5Spool, PushRowChecksInOrder) {
  V5TempDir dir;
  auto b = make_builder(dir);
  const std::vector<float> two{1.0f, 2.0f};
  // The first row fixes the dimension even though its filter is refused.
  EXPECT_EQ(message_of(b.push_row(v5_id(1), two, {{"age", Value::i64(3)}})),
            "vector v5 native filter `age` must be String, Bool, or Null");
  EXPECT_EQ(b.dimension(), 2u);
  EXPECT_EQ(b.row_count(), 0u);
  EXPECT_EQ(message_of(b.push_row(v5_id(2), std::vector<float>{1, 2, 3}, {})),
            "vector v5 external row dimension 3 != first row dimension 2");
  EXPECT_EQ(message_of(b.push_row(v5_id(2), two, {{"name", Value::null()}})), "");
  EXPECT_EQ(b.row_count(), 1u);
  // Null adds the name to the schema but writes no pair: L = 20 + 8.
  EXPECT_EQ(b.spool_bytes(), 12u + 28 + 8);
  EXPECT_TRUE(b.filter_schema().contains("name"));

  struct Case {
    uint32_t id;
    std::vector<float> v;
    const char* message;
  };
  const Case cases[] = {
      {2, two, "vector v5 external winner stream must be strictly NodeId ascending"},
      {1, two, "vector v5 external winner stream must be strictly NodeId ascending"},
      {3, {}, "vector v5 external rows cannot have dimension zero"},
      {3, {1.0f, NAN}, "vector v5 external row contains a non-finite component"},
      {3, {INFINITY, 1.0f}, "vector v5 external row contains a non-finite component"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(b.push_row(v5_id(c.id), c.v, {})), c.message);
  EXPECT_EQ(b.row_count(), 1u);
  // Ids differing only in their last byte order by it.
  EXPECT_EQ(message_of(b.push_row(v5_id(3), two, {{"flag", Value::boolean(true)}, {"s", Value::str("")}})), "");
}

TEST(VectorV5Spool, FilterCountAndBudgetBoundaries) {
  V5TempDir dir;
  auto b = make_builder(dir);
  std::map<std::string, Value> many;
  for (int i = 0; i < 65536; ++i) many.emplace(fmt::format("p{:06}", i), Value::null());
  EXPECT_EQ(message_of(b.push_row(v5_id(1), std::vector<float>{1.0f}, many)), "");
  many.emplace("zzz", Value::null());
  EXPECT_EQ(message_of(b.push_row(v5_id(2), std::vector<float>{1.0f}, many)), "vector v5 row has too many filters");

  // need = (L + 8) + schema: L = 20 + 4 + 8 + 1 + 2 + len, schema 1 + 72.
  auto exact = make_builder(dir, 65536);
  const size_t len = 65536 - 116;
  EXPECT_EQ(message_of(exact.push_row(v5_id(1), std::vector<float>{1.0f}, {{"p", Value::str(std::string(len, 'x'))}})),
            "");
  auto over = make_builder(dir, 65536);
  EXPECT_EQ(message_of(over.push_row(v5_id(1), std::vector<float>{1.0f}, {{"p", Value::str(std::string(len + 1, 'x'))}})),
            "vector v5 spool row + filter schema requires 65537 bytes, above the configured memory budget 65536");
}

TEST(VectorV5Spool, SettingsChecks) {
  V5TempDir dir;
  struct Case {
    std::filesystem::path path;
    uint64_t budget;
    uint64_t sample;
    std::string message;
  };
  const std::string file = (dir.path() / "plain").string();
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const Case cases[] = {
      {dir.path(), 65535, 2, "vector v5 external memory budget 65535 is below the minimum 65536"},
      {dir.path(), 65536, 1, "vector v5 external quantile_sample_rows must be at least 2"},
      {dir.path(), 65536, 2, ""},
      {"", 65536, 2, "vector v5 spool path  is not a directory"},
  };
  for (const auto& c : cases) {
    auto b = VectorV5ExternalBuilder::create({c.path, c.budget, c.sample});
    EXPECT_EQ(b ? std::string() : error_text(b.error()), c.message);
  }
  auto under_file = VectorV5ExternalBuilder::create({std::filesystem::path(file) / "sub", 65536, 2});
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(error_text(under_file.error()).starts_with("cannot create vector v5 spool directory")) << error_text(under_file.error());
}

TEST(VectorV5Spool, FilesArePrivateAndRemoved) {
  V5TempDir dir;
  {
    auto b = make_builder(dir);
    ASSERT_TRUE(b.spool_file().path());
    const auto name = b.spool_file().path()->filename().string();
    EXPECT_TRUE(name.starts_with("viduze05-spool-")) << name;
    EXPECT_EQ(name.size(), 21u);
    struct stat st{};
    ASSERT_EQ(::stat(b.spool_file().path()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.entries(), 1u);
  }
  EXPECT_EQ(dir.entries(), 0u);
}

std::string payload(uint32_t id, std::vector<float> v) {
  byte_codec::ByteWriter w;
  w.raw(v5_id(id).bytes());
  for (float x : v) w.f32(x);
  w.u32(1);
  w.u32(4);
  w.raw(std::string_view("flag"));
  w.u32(3);
  w.raw(std::string_view("b:1"));
  return std::string(w.data().begin(), w.data().end());
}

TEST(VectorV5Spool, RowReaderDetectsDamage) {
  V5TempDir dir;
  auto spool = vector_v5::create_spool(dir.path(), 2);
  ASSERT_TRUE(spool);
  ASSERT_TRUE(vector_v5::read_spool_header(*spool, 2));
  auto empty = vector_v5::read_spool_row(*spool, 2, 1 << 20);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(vector_v5::write_spool_frame(spool->file, payload(1, {1.0f, 2.0f})));
  ASSERT_TRUE(vector_v5::write_spool_frame(spool->file, payload(2, {3.0f, 4.0f})));
  ASSERT_TRUE(vector_v5::read_spool_header(*spool, 2));
  auto row = vector_v5::read_spool_row(*spool, 2, 1 << 20);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->node_id, v5_id(1));
  EXPECT_EQ((*row)->components, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ((*row)->filters, (std::vector<std::pair<std::string, std::string>>{{"flag", "b:1"}}));

  auto wrong_dim = vector_v5::read_spool_header(*spool, 3);
  ASSERT_FALSE(wrong_dim);
  EXPECT_EQ(error_text(wrong_dim.error()), "vector v5 spool dimension 2 != expected 3");

  // A flipped payload byte of the first frame (at 12 + 4 + 20).
  const uint8_t flip = 0x55;
  ASSERT_TRUE(spool->file.write_at(36, std::string_view(reinterpret_cast<const char*>(&flip), 1)));
  ASSERT_TRUE(vector_v5::read_spool_header(*spool, 2));
  auto bad = vector_v5::read_spool_row(*spool, 2, 1 << 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "vector v5 spool row checksum mismatch");

  // The last frame without its final CRC byte.
  auto size = spool->file.file_size();
  ASSERT_TRUE(size);
  ASSERT_EQ(::ftruncate(spool->file.fd(), static_cast<off_t>(*size - 1)), 0);
  ASSERT_TRUE(vector_v5::read_spool_header(*spool, 2));
  (void)vector_v5::read_spool_row(*spool, 2, 1 << 20);
  auto cut = vector_v5::read_spool_row(*spool, 2, 1 << 20);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(error_text(cut.error()).starts_with("vector v5 spool CRC is truncated: ")) << error_text(cut.error());

  auto small = vector_v5::read_spool_header(*spool, 2);
  ASSERT_TRUE(small);
  auto too_big = vector_v5::read_spool_row(*spool, 2, 20);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(error_text(too_big.error()), "vector v5 spool row length 43 is invalid for dim 2");
}

TEST(VectorV5Spool, StrayFilterKindsPassAsNull) {
  struct Case {
    Value in;
    Value out;
  };
  const Case cases[] = {
      {Value::null(), Value::null()},
      {Value::boolean(false), Value::boolean(false)},
      {Value::str("x"), Value::str("x")},
      {Value::i64(7), Value::null()},
      {Value::f64(1.5), Value::null()},
      {Value::vec({1.0f}), Value::null()},
  };
  for (const auto& c : cases) EXPECT_EQ(vector_v5::native_filter_or_null(c.in), c.out);
  // push_row itself keeps refusing them.
  V5TempDir dir;
  auto b = make_builder(dir);
  EXPECT_FALSE(b.push_row(v5_id(1), std::vector<float>{1.0f}, {{"p", Value::f64(1.5)}}));
  EXPECT_TRUE(b.push_row(v5_id(1), std::vector<float>{1.0f}, {{"p", vector_v5::native_filter_or_null(Value::f64(1.5))}}));
}

TEST(VectorV5Spool, FilterPropertiesOfALabel) {
  Schema schema;
  LabelDef doc{"Doc",
               {{"title", DataTypeKind::Utf8, true, false, true},
                {"code", DataTypeKind::LargeUtf8, true, true, false},
                {"live", DataTypeKind::Bool, true, false, true},
                {"plain", DataTypeKind::Utf8, true, false, false},
                {"rank", DataTypeKind::Int64, true, false, true},
                {"code", DataTypeKind::LargeUtf8, true, true, true}}};
  schema.labels.emplace("Doc", doc);
  EXPECT_EQ(vector_v5::filter_properties(schema, "Doc"), (std::vector<std::string>{"code", "live", "title"}));
  EXPECT_TRUE(vector_v5::filter_properties(schema, "Other").empty());
}

}  // namespace
}  // namespace velk
