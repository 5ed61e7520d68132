#pragma once

#include <memory>
#include <mutex>

#include "feradin/CharacterKeyMapping.hpp"
#include "platform/keyboard/KeyboardLayout.hpp"

namespace feradin {

// Keeps the character map of the active keyboard layout and rebuilds it whenever the layout
// changes. The injector's thread reads it through `layoutSnapshot`.
class TextKeyLayoutCache : public std::enable_shared_from_this<TextKeyLayoutCache> {
public:
    // Builds the first map and follows the source's changes; the source must outlive the cache.
    static std::shared_ptr<TextKeyLayoutCache> create(platform::KeyboardLayoutSource& source);
    // An always-empty cache, for an agent without a readable layout.
    TextKeyLayoutCache() = default;
    ~TextKeyLayoutCache();
    TextKeyLayoutCache(const TextKeyLayoutCache&) = delete;
    TextKeyLayoutCache& operator=(const TextKeyLayoutCache&) = delete;

    void refresh();
    CharacterKeyMapping::LayoutMap layoutSnapshot() const;

private:
    explicit TextKeyLayoutCache(platform::KeyboardLayoutSource& source) : source_(&source) {}

    platform::KeyboardLayoutSource* source_ = nullptr;
    mutable std::mutex lock_;
    CharacterKeyMapping::LayoutMap layout_;
};

}  // namespace feradin
