// Text splitting shared by the userland's programs and its files (internal).
#pragma once

#include <string_view>
#include <vector>

namespace sim::text {

// The pieces of `text` between separators; a final separator ends the last piece rather than
// starting an empty one ("a\nb\n" gives "a", "b"). Empty pieces in between are kept.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(separator, pos);
        if (end == std::string_view::npos)
            end = text.size();
        pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

} // namespace sim::text
