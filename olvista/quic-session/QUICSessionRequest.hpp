#pragma once

#include "olvista/core/UUID.hpp"
#include "olvista/quic-session/QUICSessionPolicy.hpp"

namespace olvista {

// The host's record of a client's request for a fresh session: the admission request's identifier
// and the policy it asked for.
class QUICSessionRequest {
public:
    // invalidRequest for the all-zero identifier.
    QUICSessionRequest(UUID identifier, QUICSessionPolicy policy);

    void validate() const;

    const UUID& identifier() const noexcept { return identifier_; }
    bool wantsDisplayHidden() const noexcept { return wantsDisplayHidden_; }
    bool wantsHostCursorHidden() const noexcept { return wantsHostCursorHidden_; }
    QUICSessionPolicy policy() const noexcept { return {wantsDisplayHidden_, wantsHostCursorHidden_}; }

    bool operator==(const QUICSessionRequest&) const = default;

private:
    UUID identifier_;
    bool wantsDisplayHidden_;
    bool wantsHostCursorHidden_;
};

}  // namespace olvista
