#pragma once
// ravlon_capture::monitors — the customer's monitors for the technician's
// choice and for the capture, from the X server's RandR monitors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravlon_proto/meddelanden.hpp"

#include "ravlon_capture/capture.hpp"

namespace ravlon_capture::monitors {

using MonitorInfo = ravlon_proto::proto::MonitorInfo;

// One monitor as the system reports it; none for one that could not be read.
struct RawMonitor {
    std::string name;
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::optional<std::uint32_t> scale;  // percent; none when unknown
    bool primary = false;
};

// Primary first, then by left, then by top.
bool compare_monitors(const MonitorInfo& a, const MonitorInfo& b);

// Numbers the readable monitors in order, names the nameless ones, and sorts
// (stable). A monitor that could not be read is skipped with a warning.
std::vector<MonitorInfo> build_list(const std::vector<std::optional<RawMonitor>>& raw);

// The sorted list of `display_name` (null: DISPLAY); Enumeration or NoMonitors.
capture::CaptureResult<std::vector<MonitorInfo>> list_monitors(const char* display_name = nullptr);

}  // namespace ravlon_capture::monitors
