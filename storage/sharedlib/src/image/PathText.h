#pragma once

// Paths and DLL names as the diagnosis compares and shows them: UTF-8, and ASCII case folded as
// Windows folds module and file names.

#include <filesystem>
#include <string>

namespace storage::sharedlib::image {

inline std::string foldedAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

inline std::string utf8Of(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace storage::sharedlib::image
