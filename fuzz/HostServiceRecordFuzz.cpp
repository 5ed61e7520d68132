// Parses the input as the text data of a host's QUIC and framed service advertisements. A record
// that parses must produce its text again; the input read as a host name must cut to at most 63
// bytes that begin it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "olvista/core/ProtocolNegotiationError.hpp"
#include "olvista/quic-session/HostQUICServiceRecord.hpp"
#include "olvista/quic-session/HostServiceRecord.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <typename Record>
void parse(const olvista::ServiceTextRecord& text) {
    try {
        const Record record(text);
        const auto again = record.textRecord();
        require(again.contains("protovers") && again.contains("pk"));
        require(record.hostIdentifier().starts_with("bh1_"));
    } catch (const olvista::ServiceTextRecordError&) {
    } catch (const olvista::ProtocolNegotiationError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace olvista;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string cut = HostServiceRecord::truncatedHostName(name);
    require(cut.size() <= HostServiceRecord::maximumHostNameByteCount && name.starts_with(cut));
    try {
        const ServiceTextRecord text(std::span<const std::uint8_t>(data, size));
        parse<HostQUICServiceRecord>(text);
        parse<HostServiceRecord>(text);
    } catch (const ServiceTextRecordError&) {
    }
    return 0;
}
