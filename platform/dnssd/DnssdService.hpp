#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

// What a DNS-SD registration gives the registrar.
struct DnssdRegistrationRequest {
    std::uint32_t flags = 0;                      // peer-to-peer flags; they have no meaning on this platform
    std::vector<std::uint32_t> interfaceIndexes;  // the interfaces to register on; none: every one
    std::string name;
    std::string serviceType;               // "_service._udp"
    std::uint16_t port = 0;                // host byte order
    std::vector<std::uint8_t> textRecord;  // RFC 6763 bytes
};

// A registration in force; destroying it withdraws it, after which no reply arrives.
class DnssdServiceReference {
public:
    virtual ~DnssdServiceReference() = default;
};

// Registers DNS-SD services. Replies arrive on the service's executor only: (flags, error), with
// flags carrying `addFlag` when the registration is established.
class DnssdService {
public:
    static constexpr std::uint32_t addFlag = 0x2;
    static constexpr std::int32_t noError = 0;
    static constexpr std::int32_t unknownError = -65537;
    static constexpr std::int32_t badParameter = -65540;
    static constexpr std::int32_t badInterfaceIndex = -65552;
    static constexpr std::int32_t serviceNotRunning = -65563;

    using Reply = std::function<void(std::uint32_t flags, std::int32_t error)>;

    virtual ~DnssdService() = default;
    // Submits a registration: noError with `reference` set, or the error and nothing registered.
    virtual std::int32_t registerService(const DnssdRegistrationRequest& request, Reply reply,
                                         std::unique_ptr<DnssdServiceReference>& reference) = 0;
};

}  // namespace platform
