#include "ravlon_plattform/natverk.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ravlon_plattform::natverk {
namespace {

std::optional<boost::asio::ip::address> address_of(const sockaddr* sa) {
    if (sa != nullptr && sa->sa_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, sa, sizeof sin);
        boost::asio::ip::address_v4::bytes_type b{};
        std::memcpy(b.data(), &sin.sin_addr, b.size());
        return boost::asio::ip::address(boost::asio::ip::address_v4(b));
    }
    if (sa != nullptr && sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, sa, sizeof sin6);
        boost::asio::ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), &sin6.sin6_addr, b.size());
        // The zone is left off: nothing here binds IPv6, and the texts
        // that show addresses have no zone either.
        return boost::asio::ip::address(boost::asio::ip::address_v6(b));
    }
    return std::nullopt;
}

}  // namespace

ravlon_grund::Result<std::vector<Adapter>> list_adapters() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        const int err = errno;
        return ravlon_grund::fail("getifaddrs: {}", std::strerror(err));
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
    std::vector<Adapter> out;
    for (auto* it = list; it != nullptr; it = it->ifa_next)
        out.push_back({it->ifa_name != nullptr ? it->ifa_name : "", address_of(it->ifa_addr)});
    return out;
}

}  // namespace ravlon_plattform::natverk
