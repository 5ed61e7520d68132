/*
 * Holds the character map of the source's current layout behind a mutex. `create` ties the
 * source's change handler to `refresh`, `refresh` rebuilds the map and swaps it in, and
 * `layoutSnapshot` hands readers on other threads a copy.
 */
#include "feradin/TextKeyLayoutCache.hpp"

namespace feradin {

std::shared_ptr<TextKeyLayoutCache> TextKeyLayoutCache::create(platform::KeyboardLayoutSource& source) {
    std::shared_ptr<TextKeyLayoutCache> cache(new TextKeyLayoutCache(source));
    // The handler holds the cache weakly: a notification after the cache is gone does nothing.
    source.setLayoutChangedHandler([weak = std::weak_ptr<TextKeyLayoutCache>(cache)] {
        if (const auto self = weak.lock())
            self->refresh();
    });
    cache->refresh();
    return cache;
}

TextKeyLayoutCache::~TextKeyLayoutCache() {
    // Clears the handler so the source stops calling into this cache.
    if (source_ != nullptr)
        source_->setLayoutChangedHandler({});
}

void TextKeyLayoutCache::refresh() {
    if (source_ == nullptr)
        return;
    const auto layout = source_->currentLayout();
    // The map is built before locking, so readers wait only for the swap. No current layout gives
    // an empty map.
    auto map = layout ? CharacterKeyMapping::layoutMap(*layout) : CharacterKeyMapping::LayoutMap{};
    const std::scoped_lock guard(lock_);
    layout_ = std::move(map);
}

CharacterKeyMapping::LayoutMap TextKeyLayoutCache::layoutSnapshot() const {
    const std::scoped_lock guard(lock_);
    return layout_;
}

}  // namespace feradin
