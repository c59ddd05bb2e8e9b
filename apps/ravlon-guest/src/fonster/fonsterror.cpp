/*
 * Defines the messages between the agent and the window process and converts between them and each
 * side's own state. A technician code goes on the wire as text and is parsed as it is read, so a
 * malformed code fails the whole message. The encode, decode and debug_form wrappers pass the
 * three message types to the proto codec. snapshot_of and apply_snapshot turn the agent's UiState
 * into an Ogonblicksbild and back into the window's mirror. message_for and command_for map window
 * commands to pipe messages and back. The pipe names are built from the agent's pid.
 */
#include "fonster/fonsterror.hpp"

#include "ravlon_grund/besok.hpp"

#include <fmt/format.h>

#include "ravlon_proto/wire.hpp"

namespace ravlon_proto::proto {

// A text on the wire, a parsed code in memory: the check happens where the
// bytes are read, so no reader can pass an invalid code on.
template <>
struct Wire<ravlon_guest::fonsterror::TechnicianCode> {
    using T = ravlon_guest::fonsterror::TechnicianCode;
    // size and put both format the code to its text, so the size reported always matches the bytes
    // written.
    static std::size_t size(const T& v) { return Wire<std::string>::size(format_session_code(v.code)); }
    static void put(Writer& w, const T& v) { Wire<std::string>::put(w, format_session_code(v.code)); }
    static bool get(Reader& r, T& v) {
        std::string text;
        if (!Wire<std::string>::get(r, text)) return false;
        auto code = parse_session_code(text);
        // A string that reads but does not parse fails the reader as Rejected, so no
        // TechnicianCode is ever filled from a bad text.
        if (!code) return r.fail(CodecReason::Rejected);
        v.code = *code;
        return true;
    }
    // The value is ignored and only a hidden placeholder is appended, so a debug form of
    // SwitchTechnician never carries the code.
    static void show(std::string& s, const T&) { s += ravlon_grund::log::hidden(8); }
};

}  // namespace ravlon_proto::proto

RAVLON_WIRE_INSTANCE(ravlon_guest::fonsterror::Ogonblicksbild);
RAVLON_WIRE_INSTANCE(ravlon_guest::fonsterror::FonsterMeddelande);
RAVLON_WIRE_INSTANCE(ravlon_guest::fonsterror::BildMeddelande);

namespace ravlon_guest::fonsterror {

namespace {

using ravlon_grund::Overloaded;

}  // namespace

proto::Bytes encode(const Ogonblicksbild& m) { return proto::encode(m); }
proto::Bytes encode(const FonsterMeddelande& m) { return proto::encode(m); }
proto::Bytes encode(const BildMeddelande& m) { return proto::encode(m); }

proto::Decoded<Ogonblicksbild> decode_ogonblicksbild(std::span<const std::uint8_t> in) {
    return proto::decode<Ogonblicksbild>(in);
}
proto::Decoded<FonsterMeddelande> decode_fonster_meddelande(std::span<const std::uint8_t> in) {
    return proto::decode<FonsterMeddelande>(in);
}
proto::Decoded<BildMeddelande> decode_bild_meddelande(std::span<const std::uint8_t> in) {
    return proto::decode<BildMeddelande>(in);
}

std::string debug_form(const Ogonblicksbild& m) { return proto::debug_form(m); }
std::string debug_form(const FonsterMeddelande& m) { return proto::debug_form(m); }
std::string debug_form(const BildMeddelande& m) { return proto::debug_form(m); }

Ogonblicksbild snapshot_of(const ui::UiState& s, Instant now, std::vector<std::string> log_session_ids) {
    Ogonblicksbild b;
    // Assigning through the base reference copies only the MirroredState fields; the snapshot's
    // own fields are filled below.
    ui::MirroredState& shown = b;
    shown = s;
    // Only the kinds travel; the window supplies the wording when it applies the snapshot.
    for (const auto& q : s.pending_consents) b.pending_kinds.push_back(q.kind);
    if (s.reconnect_deadline) {
        // duration_cast truncates, so 90.7 s left is sent as 90; a deadline reached or passed is
        // sent as 0, and no deadline leaves the field empty.
        const auto left = *s.reconnect_deadline - now;
        b.reconnect_seconds =
            left.count() <= 0
                ? 0
                : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    }
    // Failed contributes its message and Ended its reason; every other state leaves end_message
    // empty.
    std::visit(Overloaded{
                   [&](const ui::WindowState::Failed& f) { b.end_message = f.message; },
                   [&](const ui::WindowState::Ended& e) { b.end_message = e.reason; },
                   [](const auto&) {},
               },
               s.window_state.kind);
    b.log_session_ids = std::move(log_session_ids);
    return b;
}

void apply_snapshot(const Ogonblicksbild& b, ui::UiState& s, Instant now) {
    ui::MirroredState& shown = s;
    shown = b;
    // Clearing before the push makes the questions exactly the snapshot's list, in its order,
    // worded by consent_question.
    s.pending_consents.clear();
    for (auto kind : b.pending_kinds) s.pending_consents.push_back({ui::consent_question(kind), kind});
    s.reconnect_deadline.reset();
    // A hostile count of seconds must not overflow the clock.
    constexpr std::uint64_t kFarAhead = 100ull * 365 * 24 * 3600;
    // The test is on the optional, not its value, so a received 0 still sets a deadline at now and
    // shows Connecting.
    if (b.reconnect_seconds)
        s.reconnect_deadline = now + std::chrono::seconds(std::min(*b.reconnect_seconds, kFarAhead));
    // The end text wins over everything; a switch shows Connecting only while no operator name is
    // known, and a switch with a named operator stays InSession.
    if (b.end_message)
        s.window_state = ui::WindowState{ui::WindowState::Ended{*b.end_message}};
    else if (b.reconnect_seconds || (b.switching_technician && b.operator_name.empty()))
        s.window_state = ui::WindowState{ui::WindowState::Connecting{}};
    else
        s.window_state = ui::WindowState{ui::WindowState::InSession{}};
}

// Code and Resume give no message, and the writer drops those.
std::optional<FonsterMeddelande> message_for(const ui::SessionCommand& command) {
    using C = ui::SessionCommand;
    return std::visit(
        Overloaded{
            [](const C::ConsentAnswer& c) -> std::optional<FonsterMeddelande> {
                return fonster::ConsentAnswer{c.kind, c.granted};
            },
            [](const C::FileAnswer& c) -> std::optional<FonsterMeddelande> { return fonster::FileAnswer{c.accept}; },
            [](const C::SendFile& c) -> std::optional<FonsterMeddelande> { return fonster::SendFile{c.path.string()}; },
            [](const C::Cancel&) -> std::optional<FonsterMeddelande> { return fonster::Cancel{}; },
            [](const C::ViewClosed&) -> std::optional<FonsterMeddelande> { return fonster::ViewClosed{}; },
            [](const C::ViewInput& c) -> std::optional<FonsterMeddelande> { return fonster::ViewInput{c.event}; },
            [](const C::RequestKeyframe&) -> std::optional<FonsterMeddelande> { return fonster::RequestKeyframe{}; },
            [](const C::ViewDelay& c) -> std::optional<FonsterMeddelande> { return fonster::ViewDelay{c.queue_ms}; },
            [](const C::SwitchTechnician& c) -> std::optional<FonsterMeddelande> {
                // The code is not checked here; the agent's decoder parses the text and rejects
                // the whole message if the parser refuses it.
                return fonster::SwitchTechnician{TechnicianCode{proto::SessionCode{c.code}}};
            },
            [](const C::Code&) -> std::optional<FonsterMeddelande> { return std::nullopt; },
            [](const C::Resume&) -> std::optional<FonsterMeddelande> { return std::nullopt; },
        },
        command.kind);
}

// Every message type maps to a command, so Code and Resume can never reach the agent from the
// window.
ui::SessionCommand command_for(const FonsterMeddelande& message) {
    using C = ui::SessionCommand;
    return std::visit(Overloaded{
                          [](const fonster::ConsentAnswer& m) {
                              return C{C::ConsentAnswer{m.kind, m.granted}};
                          },
                          [](const fonster::FileAnswer& m) { return C{C::FileAnswer{m.accept}}; },
                          [](const fonster::SendFile& m) { return C{C::SendFile{m.path}}; },
                          [](const fonster::Cancel&) { return C{C::Cancel{}}; },
                          [](const fonster::ViewClosed&) { return C{C::ViewClosed{}}; },
                          [](const fonster::ViewInput& m) { return C{C::ViewInput{m.event}}; },
                          [](const fonster::RequestKeyframe&) { return C{C::RequestKeyframe{}}; },
                          [](const fonster::ViewDelay& m) { return C{C::ViewDelay{m.queue_ms}}; },
                          [](const fonster::SwitchTechnician& m) { return C{C::SwitchTechnician{m.code.code.value}}; },
                      },
                      message);
}

}  // namespace ravlon_guest::fonsterror

namespace ravlon_guest::main {

// The raw string keeps the backslashes literal: agent pid 4242 gives \\.\pipe\ravlon-fonster-4242,
// whose view pipe is \\.\pipe\ravlon-fonster-4242-vy.
std::string window_pipe_base(std::int64_t agent_pid) { return fmt::format(R"(\\.\pipe\ravlon-fonster-{})", agent_pid); }
std::string window_pipe_name(std::string_view base) { return std::string(base) + "-vy"; }
std::string message_pipe_name(std::string_view base) { return std::string(base) + "-msg"; }
std::string picture_pipe_name(std::string_view base) { return std::string(base) + "-bild"; }

}  // namespace ravlon_guest::main
