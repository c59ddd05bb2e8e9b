/*
 * Runs the sim root's firewall tool with the given arguments, a fixed PATH and no other
 * environment, waits up to 30 seconds for it, and hands back its exit code.
 */
#include "ravlon_plattform/brandvagg.hpp"

#include <chrono>

#include "ravlon_plattform/processer.hpp"

namespace ravlon_plattform::brandvagg {

Result<int> run_tool(const std::vector<std::string>& args, const SimRoot& root) {
    processer::SpawnRequest request;
    request.argv.push_back(root.firewall_tool().string());
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.detached = false;
    std::error_code ec;
    // The file is checked before spawning, so a missing tool gets its own message instead of a
    // spawn failure.
    if (!std::filesystem::is_regular_file(root.firewall_tool(), ec))
        return ravlon_grund::fail("brandväggsverktyget {} finns inte", root.firewall_tool().string());
    // A tool that hangs must not hold the installer or the service's clean-up.
    auto ran = processer::run_tool(request, std::chrono::seconds(30));
    if (!ran) return tl::unexpected(ran.error());
    // Only the exit code is returned; a failure to run the tool comes back as the spawn layer's
    // error.
    return ran->code;
}

}  // namespace ravlon_plattform::brandvagg
