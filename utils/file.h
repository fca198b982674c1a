// Configuration files beside the executable, and the host's hardware address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace utils {

// ReadTextFile(GetConfPath(file)).
std::string ReadConfFile(std::string_view file);
// An absolute name (of at least 3 characters, "/..." or "X:...") stays; any other name
// is looked up beside the executable.
std::string GetConfPath(std::string_view fname);
// An absolute name (of more than 2 characters) stays; any other is joined to the
// directory of the program as started (argv[0], looked up on PATH when it holds no "/";
// the working directory when that fails), and cleaned.
std::string GetFilePathBaseExe(std::string_view fname);
// Prints "path: <path>" to standard output, then gives the whole file; "" when it cannot
// be read.
std::string ReadTextFile(std::string_view path);
// ReadTextFile that says why a file cannot be read (the system's text, "No such file or
// directory", "Is a directory", ...).
runtime::Result<std::string> TryReadTextFile(std::string_view path);

// The hardware address of the interface with the lowest index (empty for one without
// an address, such as loopback, or when there is no interface).
runtime::Result<std::vector<std::uint8_t>> GetLocalMacAddr();

// Lexical clean-up of a slash-separated path: "." and empty elements removed, ".."
// resolved where possible; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace utils
