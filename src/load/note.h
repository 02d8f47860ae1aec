#pragma once

// One vault note parsed: its name key and id, the properties of its node,
// the keys it links to, embeds and is known by, and its tags. Parsing is a
// pure function of the note's relative path and text and never fails.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/node_id.h"
#include "storage/record/value.h"

namespace velk::note {

struct ParsedNote {
  std::string key;
  std::string stem;
  std::string path;
  std::vector<std::string> links;
  std::vector<std::string> embeds;
  std::vector<std::string> tags;
  std::vector<std::string> aliases;
  NodeId id;
  PropertyMap properties;
};

ParsedNote parse(std::string_view path, std::string_view text);

// Lower-case, White_Space, "-" and "_" runs collapsed to one "-", no
// leading or trailing "-".
std::string name_key(std::string_view text);
// The key a wikilink's inner text names, or nothing. A target with a folder
// path ("Folder/Note") gives its path key ("folder/note"), which the vault
// load resolves to the note at that path.
std::optional<std::string> link_target_key(std::string_view inner);
// A "/"-separated path as a key: each component's name key, empty ones
// dropped, joined by "/" ("Projects//My Plan" -> "projects/my-plan").
std::string path_key(std::string_view path);
// A note's relative path less its final ".md" or ".markdown".
std::string_view without_note_extension(std::string_view path);
// The body with every code block and code span overwritten by spaces.
std::string mask_code(std::string_view body);

struct LinksAndEmbeds {
  std::vector<std::string> links;
  std::vector<std::string> embeds;
};
LinksAndEmbeds wikilinks_and_embeds(std::string_view body);
// Appends the key of a text that is exactly one wikilink, unless seen.
void value_wikilink(std::string_view value, std::unordered_set<std::string>& seen, std::vector<std::string>& out);
// Inline tags of the body, first occurrences in order.
std::vector<std::string> inline_tags(std::string_view body);

// The first 16 bytes of BLAKE3-256 over `bytes`.
NodeId hashed_id(std::string_view bytes);

}  // namespace velk::note
