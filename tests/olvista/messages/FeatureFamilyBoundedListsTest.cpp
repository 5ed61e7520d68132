/*
 * Checks that each bounded list in the feature-family records decodes at its maximum length and
 * refuses one element more with the collection count error. Each table entry pairs a list name and
 * its maximum with a builder for the record's JSON holding a given number of list elements and a
 * decoder for the record type. The test decodes each entry's JSON at the maximum, which must not
 * throw, and at the maximum plus one, which must throw DecodingError with the dataCorrupted code
 * and the collectionCountExceeded message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "olvista/messages/ControlMessage.hpp"

namespace olvista {
namespace {

using namespace control_message;

struct BoundedList {
    const char* name;
    std::size_t maximum;
    // The record's JSON with `count` elements in the bounded list.
    std::function<std::string(std::size_t count)> json;
    // Decodes the text as the entry's record type and throws on refusal.
    std::function<void(const std::string&)> decode;
};

// Joins count copies of an element with commas inside brackets; a count of zero gives an empty
// list.
std::string repeated(const std::string& element, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        list += (i ? "," : "") + element;
    }
    return "[" + list + "]";
}

// Decodes text as T and discards the result, so only whether decoding throws is observed.
template <typename T>
std::function<void(const std::string&)> decoder() {
    return [](const std::string& text) { decodeJson<T>(text); };
}

// Minimal element JSON reused in the lists below, each meant to decode on its own, so any refusal
// comes from the list's length.
const std::string rect = R"({"x":0,"y":0,"width":1,"height":1})";
const std::string display =
    R"({"identifier":"d","name":"n","frame":)" + rect + R"(,"pixelWidth":1,"pixelHeight":1})";
const std::string window =
    R"({"identifier":1,"owningApplicationName":"A","frame":)" + rect + R"(,"layer":0,"order":0})";
const std::string application =
    R"({"identifier":"6F9619FF-8B86-D011-B42D-00C04FC964FF","bundleIdentifier":"","localizedName":"A"})";
const std::string binding =
    R"({"windowIdentifier":1,"applicationIdentifier":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})";
// A manifest with no displays or windows, embedded in the catalog records so only their own
// bounded lists grow.
const std::string emptyManifest =
    R"({"requestIdentifier":"c","displays":[],"windows":[],"supportsAdjacentSpaceMovement":false})";

// Each builder keeps every other list in its record empty, so only the list under test approaches
// its limit.
const BoundedList boundedLists[] = {
    {"manifest displays", 16,
     [](std::size_t n) {
         return R"({"requestIdentifier":"c","windows":[],"supportsAdjacentSpaceMovement":false,"displays":)" +
                repeated(display, n) + "}";
     },
     decoder<ClientAppSwitcherManifest>()},
    {"manifest windows", 4096,
     [](std::size_t n) {
         return R"({"requestIdentifier":"c","displays":[],"supportsAdjacentSpaceMovement":false,"windows":)" +
                repeated(window, n) + "}";
     },
     decoder<ClientAppSwitcherManifest>()},
    {"failed windows", 4096,
     [](std::size_t n) {
         return R"({"requestIdentifier":"c","cancelled":false,"failedWindowIdentifiers":)" +
                repeated("7", n) + "}";
     },
     decoder<ClientAppSwitcherFinished>()},
    {"transition windows", 64,
     [](std::size_t n) {
         return R"({"requestIdentifier":"t","displayPointWidth":1,"displayPointHeight":1,"windows":)" +
                repeated(R"({"identifier":1,"frame":)" + rect + R"(,"isObscured":false})", n) + "}";
     },
     decoder<HostAppSwitcherTransitionSnapshot>()},
    {"catalog applications", 4096,
     [](std::size_t n) {
         return R"({"generation":1,"manifest":)" + emptyManifest +
                R"(,"windowApplications":[],"applications":)" + repeated(application, n) + "}";
     },
     decoder<PulledWindowCatalog>()},
    {"catalog bindings", 4096,
     [](std::size_t n) {
         return R"({"generation":1,"manifest":)" + emptyManifest +
                R"(,"applications":[],"windowApplications":)" + repeated(binding, n) + "}";
     },
     decoder<PulledWindowCatalog>()},
    {"title-bar drag regions", 256,
     [](std::size_t n) { return R"({"titleBarDragRegions":)" + repeated(rect, n) + "}"; },
     decoder<PulledWindowChrome>()},
    {"child surfaces", 4096,
     [](std::size_t n) {
         return R"({"windowIdentifier":1,"applicationIdentifier":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"","frame":)" +
                rect +
                R"(,"pixelWidth":1,"pixelHeight":1,"chrome":{"titleBarDragRegions":[]},"isFocused":false,"childSurfaces":)" +
                repeated(R"({"windowIdentifier":2,"frame":)" + rect + "}", n) + "}";
     },
     decoder<PulledWindowDescriptor>()},
};

TEST(FeatureFamilyBoundedLists, DecodeAtTheirMaximumAndRefuseOneMore) {
    for (const auto& list : boundedLists) {
        SCOPED_TRACE(list.name);
        // The exact maximum must decode.
        EXPECT_NO_THROW(list.decode(list.json(list.maximum)));
        // One element over must throw; decoding without an exception is a failure in itself.
        try {
            list.decode(list.json(list.maximum + 1));
            ADD_FAILURE() << "decoded one more than the maximum";
        } catch (const DecodingError& error) {
            // The refusal has to be the count error, not some other decoding failure.
            EXPECT_EQ(error.code, DecodingError::Code::dataCorrupted);
            EXPECT_STREQ(error.what(), DecodingError::collectionCountExceeded);
        }
    }
}

}  // namespace
}  // namespace olvista
