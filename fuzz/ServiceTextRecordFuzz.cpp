// Parses the input as DNS-SD text data. A record that parses must encode again and read back as
// the same record: parsing keeps only entries that encoding accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "olvista/quic-session/ServiceTextRecord.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvista;
    try {
        const ServiceTextRecord record(std::span<const std::uint8_t>(data, size));
        const auto encoded = record.encoded();
        require(encoded.size() <= size);
        require(ServiceTextRecord(encoded) == record);
        require(record.string("txtvers") == "1");
    } catch (const ServiceTextRecordError& error) {
        require(error.code == ServiceTextRecordError::Code::malformed ||
                error.code == ServiceTextRecordError::Code::unsupportedVersion);
    }
    return 0;
}
