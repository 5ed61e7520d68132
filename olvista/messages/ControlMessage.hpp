/*
 * Defines ControlMessage, a kind paired with a std::variant payload, and that variant type. The
 * variant is computed at compile time from the payload type of every kind, with duplicates removed
 * and NoPayload first. The constructor is private, so outside code builds a message through
 * make<K>, whose argument type is fixed by the kind. payload<K> reads the payload back after
 * checking the kind, and payloadIf reads it by type alone. The JSON coding and the wire checks run
 * from per-kind tables in ControlMessage.cpp.
 */
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "olvista/core/JsonCoding.hpp"
#include "olvista/messages/ClientAppSwitcherPayloads.hpp"
#include "olvista/messages/ClipboardPayloads.hpp"
#include "olvista/messages/ControlMessageKind.hpp"
#include "olvista/messages/ControlMessagePayloadTraits.hpp"
#include "olvista/messages/ControlMessageValidationError.hpp"
#include "olvista/messages/DragAndDropPayloads.hpp"
#include "olvista/messages/FocusContextPayloads.hpp"
#include "olvista/messages/FocusedWindowPayloads.hpp"
#include "olvista/messages/HostAppSwitcherTransitionPayloads.hpp"
#include "olvista/messages/HostStatePayloads.hpp"
#include "olvista/messages/InputEvent.hpp"
#include "olvista/messages/PulledWindowCatalogPayloads.hpp"
#include "olvista/messages/PulledWindowInputPayloads.hpp"
#include "olvista/messages/PulledWindowPayloads.hpp"
#include "olvista/messages/PulledWindowStatePayloads.hpp"
#include "olvista/messages/QUICProbe.hpp"
#include "olvista/messages/ScreenshotPayloads.hpp"
#include "olvista/messages/SessionControlPayloads.hpp"
#include "olvista/messages/SessionHandshakePayloads.hpp"
#include "olvista/messages/SharedClipboardPayloads.hpp"
#include "olvista/messages/StreamConfiguration.hpp"

namespace olvista {
namespace control_message_detail {

// A bare list of types, used only to compute the variant's alternatives.
template <typename... Ts>
struct TypeList {};

// Appends T unless the list already holds it: AppendUnique<TypeList<NoPayload, Ping>, Ping> stays
// TypeList<NoPayload, Ping>.
template <typename List, typename T>
struct AppendUnique;
template <typename... Ts, typename T>
struct AppendUnique<TypeList<Ts...>, T> {
    using type = std::conditional_t<(std::is_same_v<T, Ts> || ...), TypeList<Ts...>, TypeList<Ts..., T>>;
};

// End of the recursion: with no types left, the list built so far is the result.
template <typename List, typename... Ts>
struct Unique {
    using type = List;
};
// Folds the types in from left to right, keeping first occurrences: Unique<TypeList<NoPayload>,
// Ping, NoPayload, Pong> gives TypeList<NoPayload, Ping, Pong>. Duplicates must go because
// std::variant cannot select a repeated alternative by type.
template <typename List, typename T, typename... Rest>
struct Unique<List, T, Rest...> {
    using type = typename Unique<typename AppendUnique<List, T>::type, Rest...>::type;
};

template <typename List>
struct VariantOf;
template <typename... Ts>
struct VariantOf<TypeList<Ts...>> {
    using type = std::variant<Ts...>;
};

// Declared only for decltype and never called, so it needs no body; the list starts with
// NoPayload, so NoPayload is always the first alternative.
template <std::size_t... I>
auto payloadVariant(std::index_sequence<I...>) -> typename VariantOf<typename Unique<
    TypeList<NoPayload>, ControlMessagePayloadOf<static_cast<ControlMessageKind>(I)>...>::type>::type;

}  // namespace control_message_detail

// Every payload type a control message can carry, each once.
using ControlMessagePayload =
    decltype(control_message_detail::payloadVariant(std::make_index_sequence<controlMessageKindCount>{}));

// The unit of control traffic: a kind and the payload that kind takes. A message can only be made
// with its kind's payload type (`make<Kind::ping>(...)`), so kind and payload always agree.
class ControlMessage {
public:
    using Kind = ControlMessageKind;

    using Hello = control_message::Hello;
    using HelloAck = control_message::HelloAck;
    using DisplayInfo = control_message::DisplayInfo;
    using AuthChallenge = control_message::AuthChallenge;
    using AuthResponse = control_message::AuthResponse;
    using AuthResult = control_message::AuthResult;
    using Ping = control_message::Ping;
    using Pong = control_message::Pong;
    using Close = control_message::Close;
    using CloseAck = control_message::CloseAck;
    using OperationRejected = control_message::OperationRejected;
    using StreamConfig = control_message::StreamConfig;
    using CaptureScale = control_message::CaptureScale;
    using HostSessionState = control_message::HostSessionState;
    using HostAppearance = control_message::HostAppearance;
    using AppearanceSync = control_message::AppearanceSync;
    using CursorPosition = control_message::CursorPosition;
    using TransientCursorInteraction = control_message::TransientCursorInteraction;
    using FocusedInputContext = control_message::FocusedInputContext;
    using ScrollStall = control_message::ScrollStall;
    using SystemAudioRouting = control_message::SystemAudioRouting;
    using ApplicationActivationRequest = control_message::ApplicationActivationRequest;
    using FocusedWindowMove = control_message::FocusedWindowMove;
    using FocusedWindowResize = control_message::FocusedWindowResize;
    using HostAppSwitcherTransitionRequest = control_message::HostAppSwitcherTransitionRequest;
    using HostAppSwitcherTransitionCancellation = control_message::HostAppSwitcherTransitionCancellation;
    using HostAppSwitcherTransitionImage = control_message::HostAppSwitcherTransitionImage;
    using HostAppSwitcherTransitionWindow = control_message::HostAppSwitcherTransitionWindow;
    using HostAppSwitcherTransitionSnapshot = control_message::HostAppSwitcherTransitionSnapshot;
    using HostAppSwitcherTransitionWindowImage = control_message::HostAppSwitcherTransitionWindowImage;
    using ClientAppSwitcherRect = control_message::ClientAppSwitcherRect;
    using ClientAppSwitcherRequest = control_message::ClientAppSwitcherRequest;
    using ClientAppSwitcherCancellation = control_message::ClientAppSwitcherCancellation;
    using ClientAppSwitcherDisplay = control_message::ClientAppSwitcherDisplay;
    using ClientAppSwitcherWindow = control_message::ClientAppSwitcherWindow;
    using ClientAppSwitcherManifest = control_message::ClientAppSwitcherManifest;
    using ClientAppSwitcherThumbnail = control_message::ClientAppSwitcherThumbnail;
    using ClientAppSwitcherFinished = control_message::ClientAppSwitcherFinished;
    using ClientAppSwitcherAction = control_message::ClientAppSwitcherAction;
    using ClientAppSwitcherActionResult = control_message::ClientAppSwitcherActionResult;
    using ClipboardRequest = control_message::ClipboardRequest;
    using ClipboardRequestCancellation = control_message::ClipboardRequestCancellation;
    using ClipboardResult = control_message::ClipboardResult;
    using ClipboardTransfer = control_message::ClipboardTransfer;
    using SharedClipboardOffer = control_message::SharedClipboardOffer;
    using SharedClipboardFetch = control_message::SharedClipboardFetch;
    using SharedClipboardFetchCancellation = control_message::SharedClipboardFetchCancellation;
    using SharedClipboardTransfer = control_message::SharedClipboardTransfer;
    using SharedClipboardFetchResult = control_message::SharedClipboardFetchResult;
    using DragItem = control_message::DragItem;
    using DragSession = control_message::DragSession;
    using DragSessionResult = control_message::DragSessionResult;
    using DragTransferRequest = control_message::DragTransferRequest;
    using DragTransfer = control_message::DragTransfer;
    using DragTransferStatus = control_message::DragTransferStatus;
    using DragSource = control_message::DragSource;
    using DragSourceRequest = control_message::DragSourceRequest;
    using DragSourceResponse = control_message::DragSourceResponse;
    using ScreenshotCaptureRequest = control_message::ScreenshotCaptureRequest;
    using ScreenshotCaptureCancellation = control_message::ScreenshotCaptureCancellation;
    using ScreenshotTransfer = control_message::ScreenshotTransfer;
    using ScreenshotCaptureResult = control_message::ScreenshotCaptureResult;
    using PulledWindowTarget = control_message::PulledWindowTarget;
    using PulledWindowRequest = control_message::PulledWindowRequest;
    using PulledWindowResult = control_message::PulledWindowResult;
    using PulledWindowApplicationBinding = control_message::PulledWindowApplicationBinding;
    using PulledWindowCatalog = control_message::PulledWindowCatalog;
    using PulledWindowThumbnail = control_message::PulledWindowThumbnail;
    using PulledWindowChrome = control_message::PulledWindowChrome;
    using PulledWindowChildSurface = control_message::PulledWindowChildSurface;
    using PulledWindowDescriptor = control_message::PulledWindowDescriptor;
    using PulledWindowState = control_message::PulledWindowState;
    using PulledWindowInput = control_message::PulledWindowInput;
    using PulledWindowSessionState = control_message::PulledWindowSessionState;

    // Selects the alternative by type. Kinds that share a payload type share one alternative,
    // which is why kind_ is stored beside the variant.
    template <Kind K>
    requires controlMessageKindHasPayload<K>
    static ControlMessage make(ControlMessagePayloadOf<K> payload) {
        return ControlMessage(
            K, ControlMessagePayload(std::in_place_type<ControlMessagePayloadOf<K>>, std::move(payload)));
    }
    // For kinds without a payload; the variant then holds NoPayload.
    template <Kind K>
    requires(!controlMessageKindHasPayload<K>) static ControlMessage make() {
        return ControlMessage(K, ControlMessagePayload(std::in_place_type<NoPayload>));
    }

    Kind kind() const noexcept { return kind_; }
    // The variant as it stands, for code that visits every payload type.
    const ControlMessagePayload& payload() const noexcept { return payload_; }

    // The payload of kind `K`; throws std::logic_error when the message is of another kind.
    template <Kind K>
    const ControlMessagePayloadOf<K>& payload() const {
        // The kind test is needed because std::get alone would accept a message of another kind
        // that shares this payload type.
        if (kind_ != K) {
            throw std::logic_error("control message payload read as another kind");
        }
        // Cannot fail after the kind test, because make stored exactly this kind's payload type.
        return std::get<ControlMessagePayloadOf<K>>(payload_);
    }
    // The payload if it has type `T`, whatever the kind.
    template <typename T>
    const T* payloadIf() const noexcept {
        // Null when the payload has another type; can match messages of several kinds that share
        // T.
        return std::get_if<T>(&payload_);
    }

    // The negotiated features the message needs beyond those of its kind's family: the pulled-window
    // features of a pulled-window message, in canonical order; none for any other kind.
    std::vector<std::string_view> requiredPulledWindowFeatures() const;

    // Delegates to the free isAllowed for the kind, so the answer depends on the kind and
    // direction alone, never on the payload.
    bool isAllowed(FrameCodec::RecordDirection direction) const noexcept {
        return olvista::isAllowed(kind_, direction);
    }

    // The gate a message passes before it is sent and after it is decoded: the checks of its kind,
    // stopping at the first broken rule. `allowsHEVCWithAlpha` is true only for the configuration
    // of a per-window surface stream.
    void validateForWire(bool allowsHEVCWithAlpha) const;

    // Equal when of the same kind with equal payloads.
    bool operator==(const ControlMessage&) const = default;

    // {"type": kind name, "data": payload}; "data" is left out for a kind without a payload and
    // ignored when such a kind is read. Decoding checks shape only; the wire check is separate.
    void toJson(JsonObjectWriter& out) const;
    static ControlMessage fromJson(const JsonObjectReader& in);

private:
    // Private, so outside code gets a message only from make or by copying an existing one.
    ControlMessage(Kind kind, ControlMessagePayload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    // Holds the alternative for kind_'s payload type, or NoPayload for a payload-less kind.
    ControlMessagePayload payload_;
};

}  // namespace olvista
