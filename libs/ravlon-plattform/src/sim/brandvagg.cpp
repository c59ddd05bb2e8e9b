#include "ravlon_plattform/brandvagg.hpp"

#include <cerrno>
#include <cstring>

#include <sys/wait.h>

#include "ravlon_plattform/processer.hpp"

namespace ravlon_plattform::brandvagg {

Result<int> run_tool(const std::vector<std::string>& args, const SimRoot& root) {
    processer::SpawnRequest request;
    request.argv.push_back(root.firewall_tool().string());
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.detached = false;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(root.firewall_tool(), ec))
        return ravlon_grund::fail("brandväggsverktyget {} finns inte", root.firewall_tool().string());
    auto child = processer::spawn(request);
    if (!child) return tl::unexpected(child.error());
    int status = 0;
    while (::waitpid(child->pid(), &status, 0) < 0) {
        if (errno != EINTR) return ravlon_grund::fail("waitpid: {}", std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace ravlon_plattform::brandvagg
