#include "LoadName.h"

namespace storage::sharedlib::image {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits what follows the root into folder and file; the system drops trailing dots and spaces from
// the last part, except in a "\\?\" name.
void split(std::string_view path, LoadName& name) {
    std::size_t last = path.size();
    while (last > 0 && !isSeparator(path[last - 1])) {
        --last;
    }
    name.folder.assign(path.substr(0, last > 0 ? last - 1 : 0));
    for (char& c : name.folder) {
        c = c == '\\' ? '/' : c;
    }
    if (last > 0 && name.folder.empty()) {
        name.folder = "/";
    }
    name.file.assign(path.substr(last));
    while (!name.verbatim && !name.file.empty() && (name.file.back() == '.' || name.file.back() == ' ')) {
        name.file.pop_back();
    }
}

} // namespace

LoadName readLoadName(std::string_view raw) {
    LoadName name;
    while (!raw.empty() && raw.back() == ' ') {
        raw.remove_suffix(1);
    }
    name.text.assign(raw);
    std::size_t lastPart = name.text.size();
    while (lastPart > 0 && !isSeparator(name.text[lastPart - 1])) {
        --lastPart;
    }
    if (name.text.find('.', lastPart) == std::string::npos) {
        name.text += ".dll";
    }
    const std::string_view text = name.text;
    if (text.size() >= 2 && isSeparator(text[0]) && isSeparator(text[1])) {
        if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && isSeparator(text[3])) {
            const std::string_view rest = text.substr(4);
            name.verbatim = text[2] == '?';
            if (rest.size() >= 3 && rest[1] == ':' && isSeparator(rest[2])) {
                name.form = LoadName::Form::absolute;
                name.root.assign(rest.substr(0, 2));
                split(rest.substr(2), name);
                return name;
            }
            if (rest.size() >= 4 && lower(rest[0]) == 'u' && lower(rest[1]) == 'n' && lower(rest[2]) == 'c' &&
                isSeparator(rest[3])) {
                const std::string_view share = rest.substr(4);
                std::size_t server = 0;
                while (server < share.size() && !isSeparator(share[server])) {
                    ++server;
                }
                name.form = LoadName::Form::absolute;
                name.root = "//" + std::string(share.substr(0, server));
                split(share.substr(server), name);
                return name;
            }
            name.form = LoadName::Form::device;
            split(rest, name);
            return name;
        }
        std::size_t server = 2;
        while (server < text.size() && !isSeparator(text[server])) {
            ++server;
        }
        name.form = LoadName::Form::absolute;
        name.root = "//" + std::string(text.substr(2, server - 2));
        split(text.substr(server), name);
        return name;
    }
    if (!text.empty() && isSeparator(text[0])) {
        name.form = LoadName::Form::rooted;
        split(text, name);
        return name;
    }
    if (text.size() >= 2 && text[1] == ':') {
        name.root.assign(text.substr(0, 2));
        name.form = text.size() >= 3 && isSeparator(text[2]) ? LoadName::Form::absolute : LoadName::Form::driveRelative;
        split(text.substr(2), name);
        return name;
    }
    name.form = lastPart > 0 ? LoadName::Form::relative : LoadName::Form::bare;
    split(text, name);
    return name;
}

} // namespace storage::sharedlib::image
