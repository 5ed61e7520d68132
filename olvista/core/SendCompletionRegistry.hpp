#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace olvista {

// Who waits for which send to complete, per sender generation. When the sender is replaced, the
// owner takes every waiter out with replaceGeneration and fails or cancels them; completions that
// arrive later for the old generation find nothing. Values may be move-only (continuations).
template <typename Identifier, typename Value, typename Hash = std::hash<Identifier>>
class SendCompletionRegistry {
public:
    explicit SendCompletionRegistry(std::uint64_t generation) : generation_(generation) {}

    std::uint64_t generation() const noexcept { return generation_; }
    std::size_t count() const noexcept { return values_.size(); }
    const std::unordered_map<Identifier, Value, Hash>& values() const noexcept { return values_; }

    // Stores the value unless the generation is not the current one or the identifier already
    // has a value. On refusal the value is not moved from, so the caller still holds it and can
    // fail it.
    bool insert(Value&& value, const Identifier& identifier, std::uint64_t generation) {
        if (generation != generation_ || values_.contains(identifier)) {
            return false;
        }
        values_.emplace(identifier, std::move(value));
        return true;
    }

    bool insert(const Value& value, const Identifier& identifier, std::uint64_t generation) {
        Value copy = value;
        return insert(std::move(copy), identifier, generation);
    }

    // Removes and returns the value for the identifier; absent for another generation (which
    // keeps the value) or an unknown identifier.
    std::optional<Value> complete(const Identifier& identifier, std::uint64_t generation) {
        if (generation != generation_) {
            return std::nullopt;
        }
        const auto found = values_.find(identifier);
        if (found == values_.end()) {
            return std::nullopt;
        }
        std::optional<Value> value(std::move(found->second));
        values_.erase(found);
        return value;
    }

    // Every stored value, in no defined order; the registry is then empty and on `generation`.
    std::vector<Value> replaceGeneration(std::uint64_t generation) {
        std::vector<Value> taken;
        taken.reserve(values_.size());
        for (auto& entry : values_) {
            taken.push_back(std::move(entry.second));
        }
        values_.clear();
        generation_ = generation;
        return taken;
    }

private:
    std::uint64_t generation_;
    std::unordered_map<Identifier, Value, Hash> values_;
};

}  // namespace olvista
