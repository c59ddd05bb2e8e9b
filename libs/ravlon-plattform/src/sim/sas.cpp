/*
 * Records secure-attention-sequence requests as lines in an events file under the simulation root
 * when the machine policy allows that kind of sender, and reads them back as a list.
 */
#include "ravlon_plattform/sas.hpp"

#include <sstream>

#include "ravlon_plattform/maskinregister.hpp"

namespace ravlon_plattform::sas {

void send_sas(bool as_user, const SimRoot& root) {
    auto policy = maskinregister::Registry(root).sas_policy();
    if (!policy || !*policy) return;
    // 1: services may send it, 2: accessibility programs, 3: both.
    const std::uint32_t allowed = as_user ? 2u : 1u;
    // Example: policy 2 with as_user gives 2 & 2, so the request is recorded; policy 1 with
    // as_user gives 0 and is dropped; any value above 3 is dropped.
    if ((**policy & allowed) == 0 || **policy > 3) return;
    if (!simulering::ensure_state_dir(root.dir)) return;
    auto old = simulering::read_state_file(root.sas_events());
    // Any failure on the way drops the event silently; a missing or unreadable file starts from
    // empty text.
    std::string text = old && *old ? **old : std::string();
    text += as_user ? "program\n" : "tjanst\n";
    (void)simulering::write_state_file(root.sas_events(), text);
}

Result<std::vector<std::string>> recorded_events(const SimRoot& root) {
    auto text = simulering::read_state_file(root.sas_events());
    if (!text) return tl::unexpected(text.error());
    std::vector<std::string> events;
    if (!*text) return events;
    std::istringstream in(**text);
    // Empty lines are skipped, and a missing file gives an empty list.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) events.push_back(line);
    return events;
}

}  // namespace ravlon_plattform::sas
