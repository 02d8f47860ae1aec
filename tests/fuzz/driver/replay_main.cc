// A stand-in for libFuzzer's main when the compiler has no libFuzzer (GCC):
// replays every file named on the command line (or found in a named
// directory), then mutates those inputs at random until a run or time budget
// is spent. Not coverage guided, so it finds less than libFuzzer; it keeps
// the targets runnable under the sanitizers with the project's own compiler.
//
//   <target> [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N] [-timeout=S] PATH...

#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input being run, kept where the death callbacks can reach it.
const std::string* g_current = nullptr;

void save_current(const char* prefix) {
  if (g_current == nullptr) return;
  const uint64_t h = std::hash<std::string>{}(*g_current);
  char name[64];
  std::snprintf(name, sizeof(name), "%s%016llx", prefix, static_cast<unsigned long long>(h));
  if (FILE* f = std::fopen(name, "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "replay: input written to %s\n", name);
  }
}

void on_death() { save_current("crash-"); }

void on_alarm(int) {
  std::fprintf(stderr, "replay: timeout\n");
  save_current("timeout-");
  _exit(70);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void mutate(std::string& s, const std::vector<std::string>& pool, std::mt19937_64& rng, size_t max_len) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < rounds; ++k) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!s.empty()) {
          static constexpr char kBytes[] = {0, 1, 0x7f, char(0x80), char(0xff), '"', '\\', '{', '[', ':', ',', ' '};
          s[pick(s.size())] = kBytes[pick(sizeof(kBytes))];
        }
        break;
      case 2:  // insert a random byte
        s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), static_cast<char>(rng()));
        break;
      case 3:  // erase a run
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        }
        break;
      case 4:  // duplicate a run
        if (!s.empty()) {
          const size_t at = pick(s.size());
          const std::string run = s.substr(at, 1 + pick(32));
          s.insert(pick(s.size() + 1), run);
        }
        break;
      case 5:  // splice in part of another input
        if (!pool.empty()) {
          const std::string& o = pool[pick(pool.size())];
          if (!o.empty()) {
            const size_t at = pick(o.size());
            s.insert(pick(s.size() + 1), o.substr(at, 1 + pick(o.size() - at)));
          }
        }
        break;
      default:  // overwrite a little-endian word with an extreme value
        if (s.size() >= 8) {
          static constexpr uint64_t kWords[] = {0, 1, 0xff, 0xffff, 0xffffffffull, ~0ull, 1ull << 63, 16, 0x7fffffff};
          const uint64_t w = kWords[pick(std::size(kWords))];
          std::memcpy(s.data() + pick(s.size() - 7), &w, 1 + pick(8));
        }
        break;
    }
  }
  if (s.size() > max_len) s.resize(max_len);
}

bool flag(std::string_view arg, std::string_view name, long long& out) {
  if (arg.substr(0, name.size()) != name) return false;
  out = std::atoll(std::string(arg.substr(name.size())).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = -1, max_time = 0, seed = 0, max_len = 4096, timeout = 10;
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (flag(a, "-runs=", runs) || flag(a, "-max_total_time=", max_time) || flag(a, "-seed=", seed) ||
        flag(a, "-max_len=", max_len) || flag(a, "-timeout=", timeout)) {
      continue;
    }
    if (a.starts_with("-")) continue;  // libFuzzer flags we do not model
    const std::filesystem::path p(a);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) pool.push_back(read_file(e.path()));
      }
    } else {
      pool.push_back(read_file(p));
    }
  }
  __sanitizer_set_death_callback(on_death);
  signal(SIGALRM, on_alarm);

  auto run_one = [&](const std::string& s) {
    g_current = &s;
    alarm(static_cast<unsigned>(timeout));
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    alarm(0);
    g_current = nullptr;
  };

  for (const auto& s : pool) run_one(s);
  std::fprintf(stderr, "replay: %zu inputs replayed\n", pool.size());
  if (runs < 0 && max_time == 0) return 0;

  std::mt19937_64 rng(seed != 0 ? static_cast<uint64_t>(seed) : std::random_device{}());
  if (pool.empty()) pool.emplace_back();
  const auto start = std::chrono::steady_clock::now();
  long long done = 0;
  for (; runs < 0 || done < runs; ++done) {
    if (max_time > 0 && (done & 255) == 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::seconds(max_time)) {
      break;
    }
    std::string s = pool[rng() % pool.size()];
    mutate(s, pool, rng, static_cast<size_t>(max_len));
    run_one(s);
    // Keep a few mutants so that mutations compound.
    if (rng() % 64 == 0 && pool.size() < 4096) pool.push_back(std::move(s));
  }
  std::fprintf(stderr, "replay: %lld mutated runs\n", done);
  return 0;
}
