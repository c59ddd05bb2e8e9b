// The capture refusals and input desktops that X does not have, simulated.
#include <mutex>

#include "ravlon_plattform/skarmbild.hpp"

namespace ravlon_plattform::skarmbild {
namespace {

// Process-wide simulated state, created on first use, and every accessor takes its mutex. Capture
// starts out allowed and the input desktop starts out named "Default".
struct SimState {
    std::mutex mutex;
    bool denied = false;
    std::optional<std::string> desktop = std::string("Default");
};
SimState& sim() {
    static SimState s;
    return s;
}

}  // namespace

void simulate_access_denied(bool denied) {
    std::lock_guard lock(sim().mutex);
    sim().denied = denied;
}
bool access_denied() {
    std::lock_guard lock(sim().mutex);
    return sim().denied;
}
// Passing nullopt makes input_desktop_name report no input desktop until a name is set again.
void simulate_input_desktop(std::optional<std::string> name) {
    std::lock_guard lock(sim().mutex);
    sim().desktop = std::move(name);
}
std::optional<std::string> input_desktop_name() {
    std::lock_guard lock(sim().mutex);
    return sim().desktop;
}

}  // namespace ravlon_plattform::skarmbild
