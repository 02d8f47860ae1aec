#pragma once

// The vault walk: every Markdown note under a directory tree, with its path
// relative to the vault root ("/" separators) and its whole text.

#include <string>
#include <vector>

#include "load/load_error.h"

namespace velk::vault {

struct WalkEntry {
  std::string path;
  std::string content;
};

// Lists `dir` in the operating system's order, walking subdirectories
// (links to directories included; names beginning with "." and
// "_templates" skipped) as they are met, and appends every .md or
// .markdown file. A directory already on the current walk path (a link
// cycle) is skipped. The first failure ends the walk: a listing failure
// with the operating system's text, a failed read (content that is not
// UTF-8 included) as "reading {}".
load::LoadResult<void> walk(const std::string& dir, const std::string& root, std::vector<WalkEntry>& out);

}  // namespace velk::vault
