#pragma once

#include <cstddef>
#include <string>

namespace kernel32::detail {

// Part of the dynamic linker's search for a bare name, so that the stand-in can check the file
// the linker would open: the run paths and LD_LIBRARY_PATH, as the linker itself lists them for
// this library. The linker's cache and the system folders stay the linker's to search.

// Whether a loaded object already answers to the name (its soname): the linker then opens no file.
bool isLoadedUnder(const std::string& name) noexcept;

// The next existing file of that name in the search folders, from position on; false at the end.
// Called under the loader lock.
bool nextCandidate(const std::string& name, std::size_t& position, std::string& path);

} // namespace kernel32::detail
