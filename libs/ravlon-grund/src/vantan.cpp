/*
 * Wait helpers: one test treats an aborted operation and a cancelled channel alike, and each
 * thread gets its own randomly seeded generator.
 */
#include "ravlon_grund/vantan.hpp"

#include <boost/asio/experimental/channel_error.hpp>

namespace ravlon_grund::detail {

bool is_cancellation(const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled;
}

void throw_cancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

std::minstd_rand& race_rng() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return rng;
}

}  // namespace ravlon_grund::detail
