#include "olvista/core/JsonCodingPath.hpp"

#include <vector>

namespace olvista {

std::string JsonCodingPath::toString() const {
    std::vector<const JsonCodingPath*> links;
    for (const JsonCodingPath* link = this; link != nullptr; link = link->parent) {
        links.push_back(link);
    }
    std::string text;
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        if ((*link)->index != noIndex) {
            text += '[';
            text += std::to_string((*link)->index);
            text += ']';
        } else if ((*link)->parent != nullptr) {
            if (!text.empty()) {
                text += '.';
            }
            text += (*link)->key;
        }
    }
    return text;
}

}  // namespace olvista
