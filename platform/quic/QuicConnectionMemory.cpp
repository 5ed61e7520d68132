#include "platform/quic/QuicConnectionMemory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// Before every block: whether it has pages of its own, and the size asked for. Sixteen bytes keep
// what follows aligned for any type, as the heap's blocks are.
struct Header {
    std::uint64_t size;
    std::uint64_t paged;
};
static_assert(sizeof(Header) == 16);

std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t mappedLength(std::size_t size) {
    const auto page = pageSize();
    return (size + sizeof(Header) + page - 1) / page * page;
}

Header* headerOf(void* block) {
    return static_cast<Header*>(block) - 1;
}

// Freed paged blocks by the size they were asked for. The library asks for a handful of sizes,
// each for the same structure every time, so a block comes back to what wrote the same pages
// before, and the pages nobody writes stay out of memory.
class KeptBlocks {
public:
    // A kept block of `size` bytes, or null.
    Header* take(std::size_t size) {
        std::lock_guard lock(mutex_);
        for (auto& each : sizes_) {
            if (each.size == size && !each.blocks.empty()) {
                auto* block = each.blocks.back();
                each.blocks.pop_back();
                keptBytes_ -= mappedLength(size);
                --kept_;
                return block;
            }
        }
        return nullptr;
    }
    // Keeps `block` for reuse; false when there is no more room, and it is to be unmapped.
    bool keep(Header* block) {
        const auto size = static_cast<std::size_t>(block->size);
        std::lock_guard lock(mutex_);
        if (keptBytes_ + mappedLength(size) > QuicConnectionMemory::keptMost) {
            return false;
        }
        auto found =
            std::find_if(sizes_.begin(), sizes_.end(), [&](const auto& each) { return each.size == size; });
        if (found == sizes_.end()) {
            found = sizes_.insert(sizes_.end(), Size{size, {}});
        }
        found->blocks.push_back(block);
        keptBytes_ += mappedLength(size);
        ++kept_;
        return true;
    }
    void mapped(std::ptrdiff_t change) {
        std::lock_guard lock(mutex_);
        mapped_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(mapped_) + change);
    }
    QuicConnectionMemory::Counts counts() {
        std::lock_guard lock(mutex_);
        return {mapped_, kept_};
    }

private:
    struct Size {
        std::size_t size;
        std::vector<Header*> blocks;
    };
    std::mutex mutex_;
    std::vector<Size> sizes_;
    std::size_t keptBytes_ = 0;
    std::size_t kept_ = 0;
    std::size_t mapped_ = 0;
};

KeptBlocks& keptBlocks() {
    // Never destroyed: connections may free their blocks while the program exits.
    static auto* blocks = new KeptBlocks;
    return *blocks;
}

// A block of `size` bytes; `fresh` says whether its pages were never written, and so read zero.
void* allocate(std::size_t size, bool& fresh) {
    fresh = false;
    if (size < QuicConnectionMemory::pagedFrom) {
        auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        if (header == nullptr) {
            return nullptr;
        }
        *header = {size, 0};
        return header + 1;
    }
    if (auto* header = keptBlocks().take(size)) {
        return header + 1;
    }
    void* pages =
        ::mmap(nullptr, mappedLength(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return nullptr;
    }
    keptBlocks().mapped(1);
    auto* header = static_cast<Header*>(pages);
    *header = {size, 1};
    fresh = true;
    return header + 1;
}

void release(void* block) {
    if (block == nullptr) {
        return;
    }
    auto* header = headerOf(block);
    if (header->paged == 0) {
        std::free(header);
        return;
    }
    if (!keptBlocks().keep(header)) {
        ::munmap(header, mappedLength(static_cast<std::size_t>(header->size)));
        keptBlocks().mapped(-1);
    }
}

void* memoryMalloc(std::size_t size, void*) {
    bool fresh = false;
    return allocate(size, fresh);
}

void memoryFree(void* block, void*) {
    release(block);
}

void* memoryCalloc(std::size_t count, std::size_t size, void*) {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    bool fresh = false;
    auto* block = allocate(count * size, fresh);
    if (block != nullptr && !fresh) {
        std::memset(block, 0, count * size);
    }
    return block;
}

void* memoryRealloc(void* block, std::size_t size, void*) {
    if (block == nullptr) {
        return memoryMalloc(size, nullptr);
    }
    const auto old = static_cast<std::size_t>(headerOf(block)->size);
    if (size <= old &&
        (size >= QuicConnectionMemory::pagedFrom) == (old >= QuicConnectionMemory::pagedFrom)) {
        return block;
    }
    auto* moved = memoryMalloc(size, nullptr);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, std::min(old, size));
    release(block);
    return moved;
}

}  // namespace

const ngtcp2_mem* QuicConnectionMemory::forConnections() {
    static const ngtcp2_mem memory{nullptr, memoryMalloc, memoryFree, memoryCalloc, memoryRealloc};
    return &memory;
}

QuicConnectionMemory::Counts QuicConnectionMemory::counts() {
    return keptBlocks().counts();
}

}  // namespace platform
