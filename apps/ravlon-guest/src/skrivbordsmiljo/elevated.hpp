#pragma once
// The elevated input helper, both ends: the customer process asks for it and
// hands it the technician's input, and the `--input-helper <pipe>` role runs
// it. The helper injects what the customer process cannot reach on a desktop
// with rights levels; here it is the same injection in a second process.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_input/hjalpare.hpp"
#include "ravlon_plattform/forhojning.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_guest::elevated {

inline constexpr std::string_view kRefusedNotice =
    "Kunden svarade nej i UAC-rutan, eller saknar administratörsrättigheter.";
inline constexpr std::string_view kHelperLostNotice =
    "Den förhöjda indatahjälparen svarar inte; indata går nu fram utan förhöjda rättigheter.";

// "hjälparlåset": the sending end of the started helper's queue, one per
// connection: the customer's consent to it is not the next technician's. The input
// task hands an event to the helper while this is open; once the writer has
// ended the sends fail and the task injects locally again.
struct HelperSlot {
    std::mutex lock;
    std::optional<ravlon_grund::Sender<ravlon_proto::proto::InputEvent>> sender;
    bool filled = false;  // a helper was started this session (even if it has ended)
    bool elevated = false;
    // Texts for the technician from the writer thread; the input task sends them.
    std::pair<ravlon_grund::Sender<std::string>, ravlon_grund::Receiver<std::string>> notices =
        ravlon_grund::unbounded_queue<std::string>();

    // Hands `event` to the helper; false when there is none (or it is gone).
    bool hand_over(const ravlon_proto::proto::InputEvent& event);
    // Ends the helper with the connection that asked for it: its writer sees
    // the queue close, and the helper lets go of everything and exits.
    void end();
};

// Asks for the helper and starts it with its writer. Blocks while the
// customer is asked. Returns the text the technician must hear now (the
// refusal), none when the helper was started or already runs. A writer that
// ends without its helper later puts kHelperLostNotice into `slot.notices`.
std::optional<std::string> request_input_helper(
    HelperSlot& slot, ravlon_plattform::forhojning::ElevationPrompt& prompt,
    std::chrono::milliseconds bound = ravlon_input::hjalpare::kConnectBound);

// The `--input-helper <pipe>` role.
ravlon_grund::Result<void> run_input_helper(std::string_view pipe);

}  // namespace ravlon_guest::elevated
