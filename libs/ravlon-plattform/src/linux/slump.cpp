/*
 * Fills a byte buffer from the kernel's getrandom, repeating after short reads and EINTR until
 * every byte is set. Any other failure, or a call that returns zero bytes, ends with an error.
 */
#include "ravlon_plattform/slump.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace ravlon_plattform::slump {

ravlon_grund::Result<void> fill_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ravlon_grund::fail("slumptalskällan svarar inte: {}", std::strerror(errno));
        if (n == 0) return ravlon_grund::fail("slumptalskällan svarar inte");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace ravlon_plattform::slump
