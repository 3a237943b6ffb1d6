/*
 * CleanPath splits a path at slashes and keeps the surviving elements on a stack, which ".." pops,
 * then joins them; JoinPath relies on it to tidy a plain concatenation.
 */
#include "utils/path.h"

#include <vector>

namespace tolvaren::utils {

std::string CleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." that has nothing to cancel stays in a relative path and vanishes in a rooted
            // one: "a/../../b" gives "../b", "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(parts[i]);
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    joined.push_back('/');
    joined.append(name);
    return CleanPath(joined);
}

}  // namespace tolvaren::utils
