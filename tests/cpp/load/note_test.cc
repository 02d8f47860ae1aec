#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load/frontmatter.h"
#include "load/note.h"
#include "load/vault_load.h"

namespace velk::note {
namespace {

using Strings = std::vector<std::string>;

TEST(NameKey, Normalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Note", "my-note"},
      {"Project -- Alpha__Two", "project-alpha-two"},
      {"-_-", ""},
      {"Q&A Notes", "q&a-notes"},
      {"  __Lead\u00a0Trail--  ", "lead-trail"},
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u00dcBER", "\u00fcber"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(name_key(in), want) << in;
}

TEST(LinkTargetKey, Cases) {
  EXPECT_EQ(link_target_key("Note#Heading|Shown"), "note");
  // A folder path is kept (as a path key) so the load can tell notes of one
  // name apart.
  EXPECT_EQ(link_target_key("Projects/Sub Note"), "projects/sub-note");
  EXPECT_EQ(link_target_key("/A  B//Sub_Note#h|shown"), "a-b/sub-note");
  EXPECT_EQ(link_target_key("#Heading only"), std::nullopt);
  EXPECT_EQ(link_target_key("folder/"), std::nullopt);
  EXPECT_EQ(link_target_key("folder/--"), std::nullopt);
  EXPECT_EQ(link_target_key("Image.png"), "image.png");
}

TEST(Ids, MatchBlake3OfTheKey) {
  // Expected values from b3sum.
  EXPECT_EQ(hashed_id("my-note").to_string(), "5575258d-81c9-ae3e-5a9a-193a91b8b131");
  EXPECT_EQ(hashed_id("").to_string(), "af1349b9-f5f9-a1a6-a040-4dea36dcc949");
  EXPECT_EQ(vault::tag_id("area").to_string(), "ba56b6b2-a2e0-5c10-0f24-0a2c4d7d2796");
  EXPECT_EQ(parse("x/My Note.md", "hi").id, hashed_id("my-note"));
}

TEST(MaskCode, BlanksCodeKeepsLength) {
  const std::string body = "a `code #x` b\n\n```py\n#inside\n```\nafter #t\n\n    indented #y\n";
  const std::string masked = mask_code(body);
  ASSERT_EQ(masked.size(), body.size());
  EXPECT_EQ(masked.find("code"), std::string::npos);
  EXPECT_EQ(masked.find("```"), std::string::npos);
  EXPECT_EQ(masked.find("py"), std::string::npos);
  EXPECT_EQ(masked.find("#inside"), std::string::npos);
  EXPECT_EQ(masked.find("#y"), std::string::npos);
  EXPECT_NE(masked.find("after #t"), std::string::npos);
  EXPECT_EQ(masked.substr(0, 2), "a ");
  EXPECT_EQ(mask_code("```\n```\n#t"), std::string(7, ' ') + "\n#t");
  // An unclosed fence in a quote ends with the quote.
  // Line feeds inside a block are blanked too; an unclosed fence in a quote
  // ends with the quote.
  EXPECT_EQ(mask_code("> ```\n> code\nnext #t"), ">" + std::string(11, ' ') + "\nnext #t");
  EXPECT_EQ(mask_code("~~~ info\n~~~\n"), std::string(12, ' ') + "\n");
}

TEST(InlineTags, Cases) {
  const std::pair<std::string, Strings> cases[] = {
      {"#123 #1a", {"1a"}},
      {"a#b", {}},
      {"## H", {}},
      {"#start of body", {"start"}},
      {std::string("x\0#nul", 6), {}},
      // The masked span leaves a space, so a tag right after code counts.
      {"`x`#t", {"t"}},
      {"x\u00a0#nbsp", {"nbsp"}},
      {"see #area/topic/sub, #a-b_c and #area/topic/sub again", {"area/topic/sub", "a-b_c"}},
      {"code `#no` and\n```\n#fenced\n```\n#yes", {"yes"}},
      {"#tag.ends", {"tag"}},
      {"\u00e9 #caf\u00e9", {"caf\u00e9"}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(inline_tags(body), want) << body;
}

TEST(FrontmatterSplit, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> yaml;
    std::string body;
  };
  const Case cases[] = {
      {"---\na: 1\n---\nbody", "a: 1\n", "body"},
      {"---\r\na: 1\r\n---\r\nbody", "a: 1\r\n", "body"},
      {"---\n---\n", "", ""},
      {"---\na: 1\n---   \nb", "a: 1\n", "b"},
      {"\xef\xbb\xbf---\na: 1\n---\nb", std::nullopt, "\xef\xbb\xbf---\na: 1\n---\nb"},
      {"--- \na: 1\n---\nb", std::nullopt, "--- \na: 1\n---\nb"},
      {"---\na: 1\nno close", std::nullopt, "---\na: 1\nno close"},
      {"---\na: 1\n ---\n----\n---", "a: 1\n ---\n----\n", ""},
  };
  for (const auto& c : cases) {
    auto s = split_frontmatter(c.text);
    EXPECT_EQ(s.yaml ? std::optional<std::string>(std::string(*s.yaml)) : std::nullopt, c.yaml) << c.text;
    EXPECT_EQ(s.body, c.body) << c.text;
  }
}

TEST(FrontmatterValues, CoreSchemaScalars) {
  auto fm = load_frontmatter(
      "s: hello\nq: '42'\ni: 42\nneg: -7\nhex: 0x1f\nbig: 99999999999999999999\nf: 1.5\ne: 1e3\n"
      "inf: .inf\nt: true\nn: null\nempty:\nl: [1, null, x]\nm: {b: 2, a: 1, 3: skip}\n");
  ASSERT_TRUE(fm);
  PropertyMap m = PropertyMap::from_entries(*fm);
  EXPECT_EQ(*m.get("s"), Value::str("hello"));
  EXPECT_EQ(*m.get("q"), Value::str("42"));
  EXPECT_EQ(*m.get("i"), Value::i64(42));
  EXPECT_EQ(*m.get("neg"), Value::i64(-7));
  EXPECT_EQ(*m.get("hex"), Value::i64(31));
  EXPECT_EQ(*m.get("big"), Value::f64(1e20));
  EXPECT_EQ(*m.get("f"), Value::f64(1.5));
  EXPECT_EQ(*m.get("e"), Value::f64(1000));
  EXPECT_FALSE(m.contains("inf"));
  EXPECT_EQ(*m.get("t"), Value::boolean(true));
  EXPECT_FALSE(m.contains("n"));
  EXPECT_FALSE(m.contains("empty"));
  EXPECT_EQ(*m.get("l"), Value::list({Value::i64(1), Value::str("x")}));
  EXPECT_EQ(*m.get("m"), Value::map(PropertyMap{{"a", Value::i64(1)}, {"b", Value::i64(2)}}));
}

TEST(FrontmatterValues, UntrustedShapes) {
  // Aliases are dropped, never expanded; a repeated key keeps its last value.
  auto fm = load_frontmatter("a: &x [1, 2]\nb: *x\nc: 1\nc: 2\nd: {k: 1, k: 2}\n");
  ASSERT_TRUE(fm);
  PropertyMap m = PropertyMap::from_entries(*fm);
  EXPECT_EQ(*m.get("a"), Value::list({Value::i64(1), Value::i64(2)}));
  EXPECT_FALSE(m.contains("b"));
  EXPECT_EQ(*m.get("c"), Value::i64(2));
  EXPECT_EQ(*m.get("d"), Value::map(PropertyMap{{"k", Value::i64(2)}}));

  // A 100-deep value: levels past the cap are dropped and the note's record
  // still encodes.
  std::string deep = "deep: " + std::string(100, '[') + "1" + std::string(100, ']') + "\nok: 1\n";
  auto d = load_frontmatter(deep);
  ASSERT_TRUE(d);
  PropertyMap dm = PropertyMap::from_entries(*d);
  ASSERT_TRUE(dm.contains("deep"));
  EXPECT_EQ(*dm.get("ok"), Value::i64(1));
  EXPECT_TRUE((NodeWriteRecord{dm, 1, {}}.to_json().has_value()));
  const Value* v = dm.get("deep");
  int lists = 0;  // from level 2 (the property value) to the cap
  while (v->as_list()) {
    ++lists;
    if (v->as_list()->empty()) break;
    v = &v->as_list()->front();
  }
  EXPECT_EQ(lists, kMaxFrontmatterDepth - 1);

  // Past kMaxYamlNesting the whole front matter is refused, flow or block
  // style, without reading the rest of it; at the bound it still loads.
  auto nested = [](int levels, bool flow) {
    std::string v;
    for (int i = 0; i < levels; ++i) v += flow ? "[" : "- ";
    v += "1";
    if (flow) v += std::string(levels, ']');
    return std::string("ok: 1\ndeep:") + (flow ? " " : "\n  ") + v + "\n";
  };
  for (bool flow : {true, false}) {
    auto at = load_frontmatter(nested(kMaxYamlNesting - 1, flow));
    ASSERT_TRUE(at) << flow;
    EXPECT_EQ(*PropertyMap::from_entries(*at).get("ok"), Value::i64(1));
    EXPECT_FALSE(load_frontmatter(nested(kMaxYamlNesting, flow))) << flow;
  }
  EXPECT_FALSE(load_frontmatter("x: " + std::string(200000, '[')));
  ParsedNote refused = parse("n.md", "---\n" + nested(1000, true) + "---\nbody #t [[L]]\n");
  EXPECT_FALSE(refused.properties.contains("ok"));
  EXPECT_EQ(refused.tags, Strings{"t"});
  EXPECT_EQ(refused.links, Strings{"l"});

  EXPECT_FALSE(load_frontmatter("a: [1\n"));
  EXPECT_TRUE(load_frontmatter("- just\n- a list\n")->empty());
}

TEST(Parse, NoteWithoutFrontmatter) {
  ParsedNote n = parse("dir/Plain Note.md", "hello #tag [[Other]]");
  EXPECT_EQ(n.stem, "Plain Note");
  EXPECT_EQ(n.key, "plain-note");
  Strings names;
  for (const auto& [k, v] : n.properties) names.push_back(k);
  EXPECT_EQ(names, (Strings{"body", "content_hash", "key", "path", "tags", "title"}));
  EXPECT_EQ(*n.properties.get("title"), Value::str("Plain Note"));
  EXPECT_EQ(*n.properties.get("body"), Value::str("hello #tag [[Other]]"));
  EXPECT_EQ(n.properties.get("content_hash")->as_str()->size(), 64u);
  EXPECT_EQ(n.links, Strings{"other"});
  EXPECT_EQ(n.tags, Strings{"tag"});
}

TEST(Parse, FrontmatterLinksTagsAliases) {
  const std::string text =
      "---\n"
      "title: 42\n"
      "aliases: [Alt Name, '---', Alt Name]\n"
      "tags: foo\n"
      "related: \"[[Target Note|x]]\"\n"
      "more: [\"[[Second]]\", \"[[a]] and [[b]]\"]\n"
      "key: nope\nlsn: 1\nnode_id: x\n__meta: 1\nprop_x: 1\nprop: ok\n_x: ok\npath: overridden\n"
      "1: numeric key\n"
      "---\n"
      "Body [[Note#H|Shown]] ![[Image.png]] [[Note]] ![[note]] [md](Other%20Note.md) "
      "[up](notes/Other.MD) [p](Other.md#part) [w](https://x.org/a.md) [m](mailto:a@b.md) [t](x.txt)\n"
      "#bar `#code`\n";
  ParsedNote n = parse("Daily.md", text);
  EXPECT_EQ(*n.properties.get("title"), Value::str("Daily"));
  EXPECT_EQ(*n.properties.get("path"), Value::str("Daily.md"));
  EXPECT_EQ(*n.properties.get("key"), Value::str("daily"));
  EXPECT_EQ(*n.properties.get("prop"), Value::str("ok"));
  EXPECT_EQ(*n.properties.get("_x"), Value::str("ok"));
  for (const char* gone : {"lsn", "node_id", "__meta", "prop_x", "1"}) EXPECT_FALSE(n.properties.contains(gone)) << gone;
  EXPECT_EQ(*n.properties.get("tags"), Value::list({Value::str("foo"), Value::str("bar")}));
  EXPECT_EQ(n.tags, (Strings{"foo", "bar"}));
  EXPECT_EQ(n.aliases, Strings{"alt-name"});
  EXPECT_EQ(n.links, (Strings{"note", "other-note", "other", "second", "target-note"}));
  EXPECT_EQ(n.embeds, (Strings{"image.png", "note"}));
  EXPECT_TRUE(n.properties.get("body")->as_str()->starts_with("Body "));
}

TEST(Parse, BrokenFrontmatterKeepsBody) {
  ParsedNote n = parse("a.md", "---\ntitle: [unclosed\n---\nbody #t\n");
  EXPECT_EQ(*n.properties.get("title"), Value::str("a"));
  EXPECT_EQ(*n.properties.get("body"), Value::str("body #t\n"));
  EXPECT_EQ(n.tags, Strings{"t"});
  ParsedNote changed = parse("a.md", "---\ntitle: x\n---\nbody #t\n");
  EXPECT_EQ(*changed.properties.get("body"), *n.properties.get("body"));
  EXPECT_NE(*changed.properties.get("content_hash"), *n.properties.get("content_hash"));
}

}  // namespace
}  // namespace velk::note
