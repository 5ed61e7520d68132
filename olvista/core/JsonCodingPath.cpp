#include "olvista/core/JsonCodingPath.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace olvista {
namespace {

using Json = JsonTree;

// One container being searched: the next member or element to look at, and the length of the path
// up to the container itself.
struct Frame {
    const Json* node;
    Json::object_t::const_iterator nextMember;
    std::size_t nextIndex;
    std::size_t pathLength;
};

Frame frameFor(const Json& node, std::size_t pathLength) {
    Frame frame{&node, {}, 0, pathLength};
    if (node.is_object()) {
        frame.nextMember = node.get_ref<const Json::object_t&>().begin();
    }
    return frame;
}

// A depth-first search with its own stack, so a deep document cannot exhaust the thread's stack.
std::optional<std::string> findPath(const Json& root, const Json& target) {
    if (&root == &target) {
        return std::string();
    }
    std::string path;
    std::vector<Frame> stack{frameFor(root, 0)};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        path.resize(frame.pathLength);
        const Json* child = nullptr;
        if (frame.node->is_object() &&
            frame.nextMember != frame.node->get_ref<const Json::object_t&>().end()) {
            if (!path.empty()) {
                path += '.';
            }
            path += frame.nextMember->first;
            child = &frame.nextMember->second;
            ++frame.nextMember;
        } else if (frame.node->is_array() && frame.nextIndex < frame.node->size()) {
            path += '[' + std::to_string(frame.nextIndex) + ']';
            child = &(*frame.node)[frame.nextIndex];
            ++frame.nextIndex;
        } else {
            stack.pop_back();
            continue;
        }
        if (child == &target) {
            return path;
        }
        if (child->is_structured()) {
            stack.push_back(frameFor(*child, path.size()));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string JsonCodingPath::locate(const JsonTree& root, const JsonTree& value) {
    // A value outside the document would be a view used with the wrong document.
    return findPath(root, value).value_or("?");
}

std::string JsonCodingPath::locateMember(const JsonTree& root, const JsonTree& object, std::string_view key) {
    std::string path = locate(root, object);
    if (!path.empty()) {
        path += '.';
    }
    path += key;
    return path;
}

}  // namespace olvista
