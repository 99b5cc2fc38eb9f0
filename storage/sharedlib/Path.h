#pragma once

// The path type every operation of the library takes: UTF-16 text, passed by const reference.

#include <fl/filesystem/Path.h>

namespace storage::sharedlib {

using Path = fl::filesystem::basic_path<wchar_t, char16_t, fl::filesystem::detail::path_traits<wchar_t, char16_t>>;

} // namespace storage::sharedlib
