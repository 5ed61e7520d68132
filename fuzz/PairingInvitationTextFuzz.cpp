// Reads arbitrary input as a pairing invitation's text form, as a client does with a pasted or
// scanned invitation. Decoding may only refuse with the invitation's own error; whatever decodes
// must validate and survive a round trip through the text form unchanged.
//
// Input layout: byte 0 even: the rest is the text itself; odd: the rest is the JSON body, wrapped
// in the prefix and base64url, so that the fuzzer reaches the record's checks quickly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "olvista/core/Base64.hpp"
#include "olvista/framed/PairingInvitation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using olvista::PairingInvitation;
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::string text;
    if (data[0] % 2 == 0) {
        text.assign(rest.begin(), rest.end());
    } else {
        text = std::string(PairingInvitation::textPrefix) + olvista::Base64::encodeURL(rest);
    }
    // Inside the lifetime of the seed invitation, which was issued at 787654321.1239.
    const auto now = [] { return olvista::Date{787'654'331.0}; };
    PairingInvitation invitation;
    try {
        invitation = PairingInvitation::decode(text, now);
    } catch (const olvista::PairingInvitationError&) {
        return 0;
    }
    if (!invitation.validate(now(), PairingInvitation::maximumClockSkew)) {
        std::abort();
    }
    const auto again = PairingInvitation::decode(invitation.encodedString(), now);
    if (!(again == invitation)) {
        std::abort();
    }
    return 0;
}
