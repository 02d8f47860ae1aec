#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/blake3.h"

namespace velk {
namespace {

constexpr const char* kB3sum = "/usr/bin/b3sum";
constexpr size_t kLengths[] = {0,    1,    1023, 1024, 1025, 2048, 2049,  3072,  3073,   4096,  4097,
                               5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// Runs the reference tool and returns its trimmed standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class Blake3Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kB3sum)) GTEST_SKIP() << "b3sum not installed";
    dir_ = std::filesystem::temp_directory_path() / ("velk_blake3_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& data) {
    const auto path = (dir_ / name).string();
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
  }
  std::filesystem::path dir_;
};

TEST(Blake3, EmptyInputDigest) {
  EXPECT_EQ(blake3::to_hex(blake3::hash(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(Blake3Reference, HashKeyedAndDerivedMatchTool) {
  blake3::Key key;
  const std::string key_text = "whats the Elvish word for friend";
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string key_path = write("key", {key.begin(), key.end()});
  const std::string context = "velkdb 2024-05-06 prims test context";

  for (size_t len : kLengths) {
    SCOPED_TRACE(len);
    const auto data = pattern(len);
    const std::string path = write("in", data);
    EXPECT_EQ(blake3::to_hex(blake3::hash(data)), run(std::string(kB3sum) + " --no-names " + path));
    EXPECT_EQ(blake3::to_hex(blake3::keyed_hash(key, data)),
              run(std::string(kB3sum) + " --no-names --keyed " + path + " < " + key_path));
    EXPECT_EQ(blake3::to_hex(blake3::derive_key(context, data)),
              run(std::string(kB3sum) + " --no-names --derive-key '" + context + "' " + path));
  }
}

TEST_F(Blake3Reference, ExtendedOutputMatchesToolAndSeeks) {
  for (size_t len : {size_t{0}, size_t{1025}, size_t{8193}}) {
    const auto data = pattern(len);
    const std::string path = write("in", data);
    for (size_t out_len : {size_t{1}, size_t{31}, size_t{64}, size_t{65}, size_t{131}, size_t{1000}}) {
      EXPECT_EQ(blake3::to_hex(blake3::hash_xof(data, out_len)),
                run(std::string(kB3sum) + " --no-names --length " + std::to_string(out_len) + " " + path))
          << len << " " << out_len;
    }
    // Reading from an offset gives the same bytes as the long output's tail.
    const auto full = blake3::hash_xof(data, 300);
    blake3::Hasher h;
    h.update(data);
    for (size_t seek : {size_t{1}, size_t{63}, size_t{64}, size_t{200}}) {
      std::vector<uint8_t> part(300 - seek);
      h.finalize_xof(part, seek);
      EXPECT_EQ(part, std::vector<uint8_t>(full.begin() + static_cast<long>(seek), full.end())) << seek;
    }
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  const auto data = pattern(102400 + 17);
  const auto whole = blake3::hash(data);
  for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{1023}, size_t{1024}, size_t{4097}}) {
    blake3::Hasher h;
    for (size_t at = 0; at < data.size(); at += step) {
      h.update(std::span<const uint8_t>(data).subspan(at, std::min(step, data.size() - at)));
    }
    EXPECT_EQ(h.finalize(), whole) << step;
  }
  // finalize leaves the state usable; reset starts over with the same mode.
  blake3::Hasher h;
  h.update(std::span<const uint8_t>(data).first(5000));
  (void)h.finalize();
  h.update(std::span<const uint8_t>(data).subspan(5000));
  EXPECT_EQ(h.finalize(), whole);
  h.reset();
  EXPECT_EQ(h.finalize(), blake3::hash(std::string_view()));
}

}  // namespace
}  // namespace velk
