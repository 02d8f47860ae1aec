#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "load/vault_load.h"
#include "load/vault_walk.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/store_handle.h"

namespace velk::vault {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velk_vault_XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  void write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string root_;
};

Strings walked_paths(const std::string& root) {
  std::vector<WalkEntry> out;
  auto r = walk(root, root, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  Strings paths;
  for (const auto& e : out) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(VaultWalk, SelectsNotesAndSkipsDirectories) {
  TempDir d;
  for (const char* f : {"a.md", "a.b.md", "notes.markdown", ".md", "a.MD", "a.Markdown", "a.md.txt", "a.",
                        ".hidden.md", "a/b/c.md", "x.md/inner.md", ".git/g.md", ".trash/t.md", "_templates/t.md",
                        "deep/_templates/t.md", "_Templates/k.md", "templates/k.md"}) {
    d.write(f, "text");
  }
  d.write("bad\xff name.md", "text");
  fs::create_directory_symlink(d.root(), fs::path(d.root()) / "a" / "loop");
  fs::create_directory_symlink(fs::path(d.root()) / "a" / "b", fs::path(d.root()) / "linked");
  EXPECT_EQ(walked_paths(d.root()), (Strings{".hidden.md", "_Templates/k.md", "a.b.md", "a.md", "a/b/c.md",
                                             "bad\xef\xbf\xbd name.md", "linked/c.md", "notes.markdown",
                                             "templates/k.md", "x.md/inner.md"}));
}

TEST(VaultWalk, Failures) {
  TempDir d;
  d.write("ok.md", "fine");
  d.write("sub/bad.md", "not \xff utf-8");
  std::vector<WalkEntry> out;
  auto r = walk(d.root(), d.root(), out);
  ASSERT_FALSE(r);
  const std::string bad = "reading " + d.root() + "/sub/bad.md: not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 4";
  EXPECT_EQ(r.error().message, bad);
  // The load's message names the file and the cause under the root.
  auto v = read_vault(d.root());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "walking vault at " + d.root() + ": " + bad);
  auto missing = walk(d.root() + "/missing", d.root(), out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "listing " + d.root() + "/missing: No such file or directory");
  EXPECT_TRUE(walked_paths(TempDir().root()).empty());

  // A NUL byte would make the walk list a shorter path.
  auto nul = read_vault(d.root() + std::string("\0/x", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "walking vault at " + d.root() + "\\0/x: path contains a NUL byte");

  // Named like notes but no regular files: each fails naming file and cause.
  const std::pair<std::string, std::string> cases[] = {
      {"dangling.md", "a dangling symbolic link"},
      {"dir-link.md", ""},  // a link to a directory is walked, not read
      {"dev.md", "a character device, not a regular file"},
  };
  for (const auto& [name, cause] : cases) {
    TempDir e;
    e.write("ok.md", "fine");
    const fs::path link = fs::path(e.root()) / name;
    if (name == "dangling.md") fs::create_symlink(fs::path(e.root()) / "gone.md", link);
    if (name == "dir-link.md") fs::create_directory_symlink(e.root() + "/sub", link), e.write("sub/in.md", "x");
    if (name == "dev.md") fs::create_symlink("/dev/null", link);
    std::vector<WalkEntry> entries;
    auto w = walk(e.root(), e.root(), entries);
    if (cause.empty()) {
      EXPECT_TRUE(w) << name;
      continue;
    }
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().message, "reading " + link.string() + ": " + cause);
  }
}

class VaultLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = StoreHandle{InMemoryStore::create(), "", "ns"};
    session_ = std::move(*WriterSession::open(handle_));
  }
  VaultLoadReport run(const std::vector<note::ParsedNote>& notes, VaultLoadOptions opts) {
    auto r = load(notes, *session_, opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_TRUE(session_->commit_batch());
    return r ? *r : VaultLoadReport{};
  }
  std::vector<StoredNode> nodes(const std::string& label) {
    return *Snapshot::capture(*session_).scan_label(label);
  }
  size_t edges(const std::string& type) { return Snapshot::capture(*session_).scan_edge_type(type)->size(); }

  StoreHandle handle_;
  std::unique_ptr<WriterSession> session_;
};

std::vector<note::ParsedNote> parse_all(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  std::vector<note::ParsedNote> out;
  for (const auto& [p, t] : files) out.push_back(note::parse(p, t));
  return out;
}

TEST_F(VaultLoadTest, ResolvesCollidesAndTags) {
  auto notes = parse_all({
      {"a/Foo.md", "[[missing]] [[Alt]] #area/topic"},
      {"b/foo.md", "---\naliases: [Alt, bar]\n---\n[[missing]] [[bar]]"},
      {"bar.md", "[[foo]] [[Alt]] ![[foo]] ![[gone]]"},
  });
  VaultLoadOptions opts;
  opts.commit_every = 0;
  VaultLoadReport r = run(notes, opts);
  EXPECT_EQ(r.notes_loaded, 3u);
  EXPECT_EQ(r.name_collisions, 1u);
  EXPECT_EQ(r.aliases_registered, 1u);  // "bar" is a note's own key
  EXPECT_EQ(r.links_dangling, 2u);
  EXPECT_EQ(r.embeds_dangling, 1u);
  // a/Foo -> b/foo (by alias Alt), b/foo -> bar; bar -> a/Foo, bar -> b/foo.
  EXPECT_EQ(r.links_resolved, 4u);
  EXPECT_EQ(r.embeds_resolved, 1u);
  EXPECT_EQ(r.tags_loaded, 2u);
  EXPECT_EQ(r.tag_links, 1u);
  EXPECT_EQ(r.subtag_edges, 1u);
  EXPECT_EQ(r.commit_batches, 0u);
  auto ns = nodes("Note");
  ASSERT_EQ(ns.size(), 3u);
  EXPECT_EQ(edges("LINKS_TO"), 4u);
  EXPECT_EQ(edges("EMBEDS"), 1u);
  EXPECT_EQ(nodes("Tag").size(), 2u);
  auto foo = *Snapshot::capture(*session_).lookup_node("Note", note::hashed_id("foo"));
  ASSERT_TRUE(foo);
  EXPECT_EQ(*foo->properties.get("path"), Value::str("a/Foo.md"));
  auto other = *Snapshot::capture(*session_).lookup_node("Note", note::hashed_id("b/foo"));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other->properties.get("path"), Value::str("b/foo.md"));
  EXPECT_EQ(*other->properties.get("key"), Value::str("b/foo"));
}

TEST_F(VaultLoadTest, SharedNamesInFoldersStayApart) {
  auto notes = parse_all({
      {"Alpha/Plan.md", "[[Beta/Plan]] [[Plan]]"},
      {"Beta/Plan.md", "![[Alpha/Plan]] [[Gamma/Plan|other]]"},
      {"Beta/Unique.md", "[[Plan]] [[Deep/Beta/Plan]] [[x/Beta/Plan]] [[Beta/Plan#h]]"},
      {"Deep/Beta/Plan.md", ""},
      {"Gamma/plan.md", ""},
      {"Plan.md", ""},
      {"gamma/Plan.md", "[[Beta/Missing]]"},
  });
  VaultLoadOptions opts;
  opts.commit_every = 0;
  const VaultLoadReport r = run(notes, opts);
  EXPECT_EQ(r.notes_loaded, 7u);
  EXPECT_EQ(r.name_collisions, 5u);
  EXPECT_EQ(r.links_resolved, 6u);
  EXPECT_EQ(r.links_dangling, 1u);
  EXPECT_EQ(r.embeds_resolved, 1u);

  // The first of a name keeps the plain key (and id); the others are keyed
  // by path, "~2" on when the path key is taken.
  std::map<NodeId, std::string> path_of;
  std::map<std::string, std::string> key_of;
  for (const auto& n : nodes("Note")) {
    const std::string path = *n.properties.get("path")->as_str();
    path_of[n.id] = path;
    key_of[path] = *n.properties.get("key")->as_str();
    EXPECT_EQ(n.id, note::hashed_id(key_of[path])) << path;
  }
  EXPECT_EQ(key_of, (std::map<std::string, std::string>{{"Alpha/Plan.md", "plan"},
                                                        {"Beta/Plan.md", "beta/plan"},
                                                        {"Beta/Unique.md", "unique"},
                                                        {"Deep/Beta/Plan.md", "deep/beta/plan"},
                                                        {"Gamma/plan.md", "gamma/plan"},
                                                        {"Plan.md", "plan~2"},
                                                        {"gamma/Plan.md", "gamma/plan~2"}}));
  auto pairs = [&](const std::string& type) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& e : *Snapshot::capture(*session_).scan_edge_type(type)) out.emplace(path_of[e.src], path_of[e.dst]);
    return out;
  };
  using Pairs = std::set<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs("LINKS_TO"), (Pairs{{"Alpha/Plan.md", "Beta/Plan.md"},
                                      {"Alpha/Plan.md", "Alpha/Plan.md"},
                                      {"Beta/Plan.md", "Gamma/plan.md"},
                                      {"Beta/Unique.md", "Alpha/Plan.md"},
                                      {"Beta/Unique.md", "Deep/Beta/Plan.md"},
                                      {"Beta/Unique.md", "Beta/Plan.md"}}));
  EXPECT_EQ(pairs("EMBEDS"), (Pairs{{"Beta/Plan.md", "Alpha/Plan.md"}}));

  // A reload with prune finds the same ids: nothing is pruned or added.
  opts.prune = true;
  const VaultLoadReport again = run(notes, opts);
  EXPECT_EQ(again, r);
  EXPECT_EQ(nodes("Note").size(), 7u);
}

TEST_F(VaultLoadTest, PlaceholdersPruneAndBatches) {
  auto first = parse_all({{"x.md", "[[y]] [[ghost]] #t"}, {"y.md", "#old"}});
  VaultLoadOptions opts;
  opts.placeholders = true;
  opts.commit_every = 1;
  VaultLoadReport r1 = run(first, opts);
  EXPECT_EQ(r1.placeholders_created, 1u);
  EXPECT_EQ(r1.links_resolved, 1u);
  EXPECT_EQ(r1.links_dangling, 1u);
  // 3 nodes, 2 links, 2 tags, 2 tag links: one commit per staged write.
  EXPECT_EQ(r1.commit_batches, 9u);
  auto ns = nodes("Note");
  ASSERT_EQ(ns.size(), 3u);
  auto ghost = std::find_if(ns.begin(), ns.end(), [](const StoredNode& n) { return n.id == note::hashed_id("ghost"); });
  ASSERT_NE(ghost, ns.end());
  EXPECT_EQ(ghost->properties, (PropertyMap{{"key", Value::str("ghost")},
                                            {"placeholder", Value::boolean(true)},
                                            {"title", Value::str("ghost")}}));

  // Unchanged reload with prune: same counters, nothing tombstoned.
  opts.prune = true;
  VaultLoadReport r2 = run(first, opts);
  EXPECT_EQ(r2, r1);

  // y.md leaves; x still links it, so it becomes a stub; its tag goes.
  auto second = parse_all({{"x.md", "[[y]] #t"}});
  VaultLoadReport r3 = run(second, opts);
  EXPECT_EQ(r3.notes_pruned, 1u);  // the ghost stub
  EXPECT_EQ(r3.links_pruned, 1u);
  EXPECT_EQ(r3.tags_pruned, 1u);
  EXPECT_EQ(r3.tag_links_pruned, 1u);
  EXPECT_EQ(r3.placeholders_created, 1u);
  auto y = *Snapshot::capture(*session_).lookup_node("Note", note::hashed_id("y"));
  ASSERT_TRUE(y);
  EXPECT_EQ(*y->properties.get("placeholder"), Value::boolean(true));
  EXPECT_EQ(nodes("Note").size(), 2u);

  // Without placeholders an empty vault prunes everything of the kinds.
  opts.placeholders = false;
  VaultLoadReport r4 = run({}, opts);
  EXPECT_EQ(r4.notes_pruned, 2u);
  EXPECT_EQ(r4.links_pruned, 1u);
  EXPECT_EQ(r4.tags_pruned, 1u);
  EXPECT_TRUE(nodes("Note").empty());
  EXPECT_TRUE(nodes("Tag").empty());
  EXPECT_EQ(edges("LINKS_TO"), 0u);
}

}  // namespace
}  // namespace velk::vault
