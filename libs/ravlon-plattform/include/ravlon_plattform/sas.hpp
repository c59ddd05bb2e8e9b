#pragma once
// The secure attention sequence (Ctrl+Alt+Del) that a service may ask the
// system for. Linux has none that a desktop must honour, so it is simulated:
// when the machine's policy lets services send it (1 or 3), the request is
// recorded as an event in the simulation's state; otherwise nothing happens,
// silently, as on the system it stands in for.

#include <string>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/simulering.hpp"

namespace ravlon_plattform::sas {

using ravlon_grund::Result;
using simulering::SimRoot;

// `as_user` false: asked by a service.
void send_sas(bool as_user, const SimRoot& root = SimRoot::standard());

// The recorded events, oldest first ("tjanst" or "program").
Result<std::vector<std::string>> recorded_events(const SimRoot& root = SimRoot::standard());

}  // namespace ravlon_plattform::sas
