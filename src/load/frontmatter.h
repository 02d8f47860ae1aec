#pragma once

// Front matter of a vault note: the split of a note's text into its YAML
// block and its body, and the YAML block's top-level mapping as properties.
// YAML is untrusted input: it is read as an event stream (aliases are never
// expanded) and a sequence or mapping nested deeper than
// kMaxFrontmatterDepth levels (the top-level mapping is level 1) is dropped.
// Each level costs two levels of the stored record's JSON, so 62 is the
// deepest that every record writer and reader still accepts. Nesting past
// kMaxYamlNesting levels makes the whole front matter unreadable, like a
// syntax error (the note keeps its body, links and tags): the YAML parser
// spends time proportional to the nesting on every token, so deeper input
// would take time quadratic in its size.

#include <optional>
#include <string_view>
#include <vector>

#include "storage/record/value.h"

namespace velk::note {

inline constexpr int kMaxFrontmatterDepth = 62;
inline constexpr int kMaxYamlNesting = 256;

struct FrontmatterSplit {
  // The YAML text between the opening and closing dashes lines; nothing
  // when the note has no front matter.
  std::optional<std::string_view> yaml;
  std::string_view body;
};

FrontmatterSplit split_frontmatter(std::string_view text);

// The entries of the first document's top-level mapping whose key is a
// string, with their converted values (engine-managed names are not
// filtered here), in document order; a repeated key keeps its last value.
// Nothing when the YAML does not load or its first document is no mapping.
std::optional<std::vector<PropertyMap::Entry>> load_frontmatter(std::string_view yaml);

// The YAML 1.2 core-schema reading of a plain scalar.
std::optional<Value> plain_scalar_value(std::string_view text);

}  // namespace velk::note
