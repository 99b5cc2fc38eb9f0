#pragma once

#include <string>
#include <vector>

namespace kernel32::detail {

// The folders a LOAD_LIBRARY_SEARCH_USER_DIRS search goes through, in the order Windows searches
// them: those AddDllDirectory added, newest first, then SetDllDirectoryW's. UTF-8.
std::vector<std::string> userFolders();

} // namespace kernel32::detail
