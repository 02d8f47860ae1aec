#pragma once

// Opening the files a loader reads (vault notes, Parquet files). Paths come
// from users: a NUL byte would make the system calls see a shorter path, and
// a FIFO, socket or device would block the open or never end, so only
// regular files (after following symbolic links) are read.

#include <expected>
#include <string>
#include <string_view>

namespace velk::load {

// The path as messages show it: a NUL byte is written "\0".
std::string shown_path(std::string_view path);

// "path contains a NUL byte" when it does; nothing otherwise.
std::expected<void, std::string> check_path_text(std::string_view path);

// A descriptor open for blocking reads of a regular file, or why there is
// none: "No such file or directory", "a dangling symbolic link",
// "a FIFO, not a regular file", ... The caller owns and closes the
// descriptor.
std::expected<int, std::string> open_regular_file(const std::string& path);

// The whole content of a regular file, or why it cannot be read.
std::expected<std::string, std::string> read_regular_file(const std::string& path);

}  // namespace velk::load
