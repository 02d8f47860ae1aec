#include "load/vault_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "load/source_file.h"

namespace velk::vault {

namespace {

using load::LoadError;
using load::LoadResult;

using DirIdentity = std::pair<dev_t, ino_t>;

std::string to_text(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) text::append_utf8(out, text::next_code_point(bytes, i));
  return out;
}

// The extension is the text after the last "."; a name whose only "." is
// its first character has none.
bool is_note_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string relative(const std::string& full, const std::string& root) {
  std::string_view rel = full;
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (rel.starts_with(r) && (rel.size() == r.size() || rel[r.size()] == '/' || r == "/")) {
    rel.remove_prefix(r.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  }
  std::string out = to_text(rel);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A note that cannot be read fails the walk, naming the file and the cause.
LoadResult<std::string> read_note(const std::string& full) {
  auto content = load::read_regular_file(full);
  if (!content) return std::unexpected(LoadError{fmt::format("reading {}: {}", load::shown_path(full), content.error())});
  if (auto bad = utf8_error_text(*content)) {
    return std::unexpected(LoadError{fmt::format("reading {}: not UTF-8 text: {}", load::shown_path(full), *bad)});
  }
  return std::move(*content);
}

LoadResult<void> walk_dir(const std::string& dir, const std::string& root, std::vector<WalkEntry>& out,
                          std::set<DirIdentity>& on_path) {
  struct stat self {};
  bool tracked = false;
  if (::stat(dir.c_str(), &self) == 0) {
    if (!on_path.insert({self.st_dev, self.st_ino}).second) return {};
    tracked = true;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    const int err = errno;
    if (tracked) on_path.erase({self.st_dev, self.st_ino});
    return std::unexpected(LoadError{fmt::format("listing {}: {}", load::shown_path(dir), std::strerror(err))});
  }
  // Entries are taken in listing order; the handle is closed on every path.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  LoadResult<void> result;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        result = std::unexpected(LoadError{fmt::format("listing {}: {}", load::shown_path(dir), std::strerror(errno))});
      }
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    const std::string full = join(dir, raw);
    const std::string name = to_text(raw);
    struct stat st {};
    const bool is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      if (name.starts_with(".") || name == "_templates") continue;
      result = walk_dir(full, root, out, on_path);
      if (!result) break;
      continue;
    }
    if (!is_note_name(name)) continue;
    auto content = read_note(full);
    if (!content) {
      result = std::unexpected(content.error());
      break;
    }
    out.push_back(WalkEntry{relative(full, root), std::move(*content)});
  }
  if (tracked) on_path.erase({self.st_dev, self.st_ino});
  return result;
}

}  // namespace

LoadResult<void> walk(const std::string& dir, const std::string& root, std::vector<WalkEntry>& out) {
  std::set<DirIdentity> on_path;
  return walk_dir(dir, root, out, on_path);
}

}  // namespace velk::vault
