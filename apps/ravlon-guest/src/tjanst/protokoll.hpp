#pragma once
// namespace ravlon_guest::tjanst: what travels to the service and inside it:
// the agent's messages over the service pipe, the service's events, the items
// of its event channel and the decision rule over them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "aterkomst.hpp"
#include "ravlon_proto/codec.hpp"

namespace ravlon_guest::tjanst {

namespace proto = ravlon_proto::proto;

inline constexpr std::string_view kServicePipe = R"(\\.\pipe\ravlon-tjanst)";
inline constexpr std::string_view kServiceName = "RAVLON";

// ---- the agent's messages (the variant index is the wire index)

struct Ateranslot {
    RAVLON_RECORD(Ateranslot);
};
struct SendSas {
    RAVLON_RECORD(SendSas);
};
struct ReconnectAvvisad {
    RAVLON_RECORD(ReconnectAvvisad);
};
struct SessionSlut {
    RAVLON_RECORD(SessionSlut);
};
struct StartaFonster {
    std::string ror;
    RAVLON_RECORD(StartaFonster, proto::field("ror", &StartaFonster::ror));
};
struct OverleverOmstart {
    RAVLON_RECORD(OverleverOmstart);
};

using TjanstMeddelande =
    std::variant<Ateranslot, SendSas, ReconnectAvvisad, SessionSlut, StartaFonster, OverleverOmstart>;

proto::Bytes encode_message(const TjanstMeddelande& message);
proto::Decoded<TjanstMeddelande> decode_message(std::span<const std::uint8_t> body);
std::string debug_form(const TjanstMeddelande& message);

// ---- the service's events

namespace handelse {
struct Startade {};
struct AgentDog {};
struct AktivSessionByttes {};
struct Ateranslot {
    std::uint64_t nu = 0;
};
struct ReconnectAvvisad {};
struct SessionSlut {};
struct StoppBegart {};
struct Nedstangning {};
}  // namespace handelse

using TjanstHandelse =
    std::variant<handelse::Startade, handelse::AgentDog, handelse::AktivSessionByttes, handelse::Ateranslot,
                 handelse::ReconnectAvvisad, handelse::SessionSlut, handelse::StoppBegart, handelse::Nedstangning>;

// "AgentDog", "Ateranslot { nu: 5 }".
std::string debug_form(const TjanstHandelse& event);

// ---- the items of the event channel

namespace input {
struct Handelse {
    TjanstHandelse handelse;
};
struct SendSas {};
struct StartaFonster {
    std::string ror;
};
struct OverleverOmstart {};
struct Sessionsbyte {
    std::optional<std::uint32_t> session;
};
// Not from the agent's pipe but from the watch on the agent's process: the
// process with this id has ended. Stale when it is not the current agent.
struct AgentAvslutad {
    int pid = 0;
};
}  // namespace input

using ServiceInput = std::variant<input::Handelse, input::SendSas, input::StartaFonster, input::OverleverOmstart,
                                  input::Sessionsbyte, input::AgentAvslutad>;

// What the pipe thread puts on the channel for a message; `now` stamps Ateranslot.
ServiceInput to_input(TjanstMeddelande message, std::uint64_t now);

// ---- the decision

namespace beslut {
struct Continue {};
struct RewriteTime {
    std::uint64_t time = 0;
};
struct End {};
struct AwaitRestart {};
}  // namespace beslut

using ServiceDecision = std::variant<beslut::Continue, beslut::RewriteTime, beslut::End, beslut::AwaitRestart>;

inline constexpr std::uint64_t kRecordLifetime = 259200;  // 72 hours
inline constexpr std::uint64_t kRecordFutureLimit = 3600;

// No side effects.
ServiceDecision decide_on_event(const TjanstHandelse& event, const std::optional<reboot::Aterkomst>& record,
                                std::uint64_t now);

// True when the record still lets an agent run at `now`.
bool record_is_current(const std::optional<reboot::Aterkomst>& record, std::uint64_t now);

}  // namespace ravlon_guest::tjanst
