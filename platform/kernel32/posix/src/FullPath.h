#pragma once

#include <string>

namespace kernel32::detail {

// A path as Windows names a module: made absolute against the current folder, however deep, and
// lexically normalised (no empty, "." or ".." steps). Links are not resolved, as on Windows.
std::string fullPath(const std::string& path);

} // namespace kernel32::detail
