#include "tjanst/protokoll.hpp"

#include <algorithm>

#include "ravlon_grund/besok.hpp"
#include "ravlon_proto/wire.hpp"

RAVLON_WIRE_INSTANCE(ravlon_guest::tjanst::TjanstMeddelande);

namespace ravlon_guest::tjanst {

using ravlon_grund::Overloaded;

proto::Bytes encode_message(const TjanstMeddelande& message) { return proto::encode(message); }

proto::Decoded<TjanstMeddelande> decode_message(std::span<const std::uint8_t> body) {
    return proto::decode<TjanstMeddelande>(body);
}

std::string debug_form(const TjanstMeddelande& message) { return proto::debug_form(message); }

std::string debug_form(const TjanstHandelse& event) {
    return std::visit(Overloaded{
                          [](const handelse::Startade&) -> std::string { return "Startade"; },
                          [](const handelse::AgentDog&) -> std::string { return "AgentDog"; },
                          [](const handelse::AktivSessionByttes&) -> std::string { return "AktivSessionByttes"; },
                          [](const handelse::Ateranslot& a) { return fmt::format("Ateranslot {{ nu: {} }}", a.nu); },
                          [](const handelse::ReconnectAvvisad&) -> std::string { return "ReconnectAvvisad"; },
                          [](const handelse::SessionSlut&) -> std::string { return "SessionSlut"; },
                          [](const handelse::StoppBegart&) -> std::string { return "StoppBegart"; },
                          [](const handelse::Nedstangning&) -> std::string { return "Nedstangning"; },
                      },
                      event);
}

ServiceInput to_input(TjanstMeddelande message, std::uint64_t now) {
    return std::visit(
        Overloaded{
            [&](const Ateranslot&) -> ServiceInput { return input::Handelse{handelse::Ateranslot{now}}; },
            [](const SendSas&) -> ServiceInput { return input::SendSas{}; },
            [](const ReconnectAvvisad&) -> ServiceInput { return input::Handelse{handelse::ReconnectAvvisad{}}; },
            [](const SessionSlut&) -> ServiceInput { return input::Handelse{handelse::SessionSlut{}}; },
            [](StartaFonster& s) -> ServiceInput { return input::StartaFonster{std::move(s.ror)}; },
            [](const OverleverOmstart&) -> ServiceInput { return input::OverleverOmstart{}; },
        },
        message);
}

bool record_is_current(const std::optional<reboot::Aterkomst>& record, std::uint64_t now) {
    if (!record || !record->senast_ansluten) return false;
    const std::uint64_t time = *record->senast_ansluten;
    if (time > now + kRecordFutureLimit) return false;
    const std::uint64_t age = time > now ? 0 : now - time;
    return age < kRecordLifetime;
}

namespace {

// The service goes on as long as the record is good.
ServiceDecision go_on_while_current(const std::optional<reboot::Aterkomst>& record, std::uint64_t now) {
    if (record_is_current(record, now)) return beslut::Continue{};
    return beslut::End{};
}

}  // namespace

ServiceDecision decide_on_event(const TjanstHandelse& event, const std::optional<reboot::Aterkomst>& record,
                                std::uint64_t now) {
    return std::visit(Overloaded{
                          [&](const handelse::Ateranslot& a) -> ServiceDecision { return beslut::RewriteTime{a.nu}; },
                          [&](const handelse::Nedstangning&) -> ServiceDecision {
                              if (record && std::ranges::find(record->granted, reboot::ConsentKind::SurviveReboot) !=
                                                record->granted.end())
                                  return beslut::AwaitRestart{};
                              return beslut::End{};
                          },
                          [&](const handelse::ReconnectAvvisad&) -> ServiceDecision { return beslut::End{}; },
                          [&](const handelse::SessionSlut&) -> ServiceDecision { return beslut::End{}; },
                          [&](const handelse::StoppBegart&) -> ServiceDecision { return beslut::End{}; },
                          [&](const handelse::Startade&) { return go_on_while_current(record, now); },
                          [&](const handelse::AgentDog&) { return go_on_while_current(record, now); },
                          [&](const handelse::AktivSessionByttes&) { return go_on_while_current(record, now); },
                      },
                      event);
}

}  // namespace ravlon_guest::tjanst
