#pragma once

#include <cstdint>
#include <optional>

namespace feradin {

// A one-slot mailbox between the capture and the encode loop: a newer input replaces the waiting
// one, so the encoder never works through a queue of stale frames. Not synchronised; its owner
// guards it with a lock.
template <class Input>
struct DeferredVideoEncodeMailbox {
    struct Entry {
        std::uint64_t identifier = 0;
        std::uint64_t generation = 0;
        Input input;
        std::optional<std::uint64_t> deadlineNanoseconds;  // none: due now
        bool allowsDeferredAdmission = false;
    };

    struct Submission {
        bool schedulesLoop = false;
        bool superseded = false;
    };

    std::optional<std::uint64_t> generation;
    std::optional<Entry> pendingEntry;
    bool isLoopScheduled = false;
    std::optional<Input> latestInput;
    std::uint64_t nextInputIdentifier = 0;

    // None when refused (the mailbox belongs to no generation or another one).
    std::optional<Submission> submit(Input input, std::uint64_t inputGeneration) {
        if (!generation || *generation != inputGeneration) {
            return std::nullopt;
        }
        latestInput = input;
        Submission submission;
        submission.superseded = pendingEntry.has_value();
        ++nextInputIdentifier;
        pendingEntry = Entry{nextInputIdentifier, inputGeneration, std::move(input), std::nullopt, false};
        submission.schedulesLoop = !isLoopScheduled;
        isLoopScheduled = true;
        return submission;
    }

    void reset(std::optional<std::uint64_t> newGeneration) {
        generation = newGeneration;
        pendingEntry.reset();
        latestInput.reset();
        isLoopScheduled = false;
    }
};

}  // namespace feradin
