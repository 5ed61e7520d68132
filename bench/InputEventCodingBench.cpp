// The host's hot path for input: decoding and checking pointer moves, keys and cursor positions,
// as JSON and as compact bodies. Each benchmark reports the heap allocations per message, so a
// change that adds copies shows up next to the time.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/CountingAllocator.hpp"
#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/CompactControlCoding.hpp"
#include "olvista/messages/ControlMessage.hpp"

namespace {

using bench::allocationCount;
using olvista::ControlMessage;
using olvista::InputEvent;
using Kind = olvista::ControlMessageKind;

// Each builder returns a new message per call. A benchmark receives the builder as a function
// pointer through BENCHMARK_CAPTURE and calls it once, before its timed loop.
ControlMessage pointerMove() {
    return ControlMessage::make<Kind::inputEvent>(InputEvent::MouseMove{812.5, 433.25, {0x1}});
}

// This is the only fixture with a character string, and only the JSON benchmarks are registered
// for it.
ControlMessage keyPress() {
    InputEvent::Key key;
    key.keyCode = 0;
    key.pressed = true;
    key.modifiers = {0x8};
    key.characters = "a";
    return ControlMessage::make<Kind::inputEvent>(key);
}

ControlMessage cursorPosition() {
    ControlMessage::CursorPosition cursor;
    cursor.x = 1024.5;
    cursor.y = 640.75;
    return ControlMessage::make<Kind::cursorPosition>(cursor);
}

// Counts every allocation made in the process since `before`, including those of the benchmark
// library itself. kAvgIterations then divides the total by the iteration count: 3,000 allocations
// over 1,000 iterations are reported as 3 per message.
void reportAllocations(benchmark::State& state, std::size_t before) {
    state.counters["allocations"] = benchmark::Counter(static_cast<double>(allocationCount.load() - before),
                                                       benchmark::Counter::kAvgIterations);
}

void decodeJson(benchmark::State& state, ControlMessage (*make)()) {
    // Encoding the input before the snapshot keeps the fixture's own allocations out of the count.
    const std::string text = olvista::encodeJson(make());
    const std::size_t before = allocationCount.load();
    for (auto _ : state) {
        auto message = olvista::decodeJson<ControlMessage>(text);
        // Validation runs inside the loop, so its time and allocations count as part of decoding.
        message.validateForWire(false);
        // Keeps the compiler from dropping the decoded message, and with it the decode.
        benchmark::DoNotOptimize(message);
    }
    reportAllocations(state, before);
}

// The JSON layer's document alone, to tell its allocations from those of the message decoders.
void parseJsonOnly(benchmark::State& state, ControlMessage (*make)()) {
    const std::string text = olvista::encodeJson(make());
    const std::size_t before = allocationCount.load();
    for (auto _ : state) {
        auto document = olvista::JsonDocument::parse(text);
        benchmark::DoNotOptimize(document);
    }
    reportAllocations(state, before);
}

void encodeJson(benchmark::State& state, ControlMessage (*make)()) {
    // The message is built once, before the snapshot, so the count covers only producing the text.
    const ControlMessage message = make();
    const std::size_t before = allocationCount.load();
    for (auto _ : state) {
        auto text = olvista::encodeJson(message);
        benchmark::DoNotOptimize(text);
    }
    reportAllocations(state, before);
}

void decodeCompact(benchmark::State& state, ControlMessage (*make)()) {
    // The result of encode is dereferenced without a check, so every builder passed to this
    // benchmark must encode to a compact body.
    const auto body = *olvista::CompactControlCoding::encode(make());
    const std::size_t before = allocationCount.load();
    for (auto _ : state) {
        auto message = olvista::CompactControlCoding::decode(body);
        message.validateForWire(false);
        benchmark::DoNotOptimize(message);
    }
    reportAllocations(state, before);
}

void encodeCompact(benchmark::State& state, ControlMessage (*make)()) {
    const ControlMessage message = make();
    const std::size_t before = allocationCount.load();
    for (auto _ : state) {
        auto body = olvista::CompactControlCoding::encode(message);
        benchmark::DoNotOptimize(body);
    }
    reportAllocations(state, before);
}

// Each line names one variant, shown as function/name, and passes the builder that the function
// calls.
BENCHMARK_CAPTURE(decodeJson, pointerMove, pointerMove);
BENCHMARK_CAPTURE(decodeJson, key, keyPress);
BENCHMARK_CAPTURE(decodeJson, cursorPosition, cursorPosition);
BENCHMARK_CAPTURE(parseJsonOnly, pointerMove, pointerMove);
BENCHMARK_CAPTURE(parseJsonOnly, key, keyPress);
BENCHMARK_CAPTURE(parseJsonOnly, cursorPosition, cursorPosition);
BENCHMARK_CAPTURE(encodeJson, pointerMove, pointerMove);
BENCHMARK_CAPTURE(encodeJson, key, keyPress);
BENCHMARK_CAPTURE(encodeJson, cursorPosition, cursorPosition);
// The compact coding is measured for the pointer move and the cursor position only.
BENCHMARK_CAPTURE(decodeCompact, pointerMove, pointerMove);
BENCHMARK_CAPTURE(decodeCompact, cursorPosition, cursorPosition);
BENCHMARK_CAPTURE(encodeCompact, pointerMove, pointerMove);
BENCHMARK_CAPTURE(encodeCompact, cursorPosition, cursorPosition);

}  // namespace
