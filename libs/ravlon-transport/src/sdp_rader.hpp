#pragma once
// The lines of an SDP text, for the small readings that need no full parse.

#include <string_view>

namespace ravlon_transport::sdp {

// Calls `f` with each line of `sdp` (LF ends, a CR before it dropped; no
// empty line after the last end) until `f` returns false.
template <typename F>
void for_each_line(std::string_view sdp, F f) {
    std::size_t pos = 0;
    while (pos <= sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = sdp.size();
        std::string_view line = sdp.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!(last && line.empty())) {
            if (!f(line)) return;
        }
        if (last) return;
        pos = end + 1;
    }
}

}  // namespace ravlon_transport::sdp
