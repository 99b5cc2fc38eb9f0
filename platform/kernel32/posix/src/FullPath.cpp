#include "FullPath.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace kernel32::detail {
namespace {

// getcwd with no buffer allocates as much as the folder needs, PATH_MAX or not.
std::string currentFolder() {
    const std::unique_ptr<char, void (*)(void*)> folder(::getcwd(nullptr, 0), &std::free);
    return folder != nullptr ? std::string(folder.get()) : std::string();
}

} // namespace

std::string fullPath(const std::string& path) {
    const bool rooted = !path.empty() && path[0] == '/';
    const std::string folder = rooted ? std::string() : currentFolder();
    std::vector<std::string_view> steps;
    auto walk = [&steps](std::string_view text) {
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = text.find('/', at);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            const std::string_view step = text.substr(at, end - at);
            if (step == "..") {
                if (!steps.empty()) {
                    steps.pop_back();
                }
            } else if (!step.empty() && step != ".") {
                steps.push_back(step);
            }
            at = end + 1;
        }
    };
    walk(folder);
    walk(path);
    // Without a current folder (it was removed) the name stays relative rather than made up.
    std::string whole = rooted || !folder.empty() ? "/" : "";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            whole += '/';
        }
        whole += steps[i];
    }
    return whole;
}

} // namespace kernel32::detail
