// The file task as the customer: while nobody is logged on it waits, and a
// stop during that wait ends it without a word.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "skrivbordsmiljo/som_kunden.hpp"

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace som_kunden = ravlon_guest::som_kunden;
namespace transfer = ravlon_guest::transfer;

transfer::FileTaskParts idle_parts() {
    auto [messages_tx, messages] = ravlon_grund::unbounded_queue<ravlon_proto::proto::FileMessage>();
    auto [answers_tx, answers] = ravlon_grund::unbounded_queue<bool>();
    auto [files_tx, files] = ravlon_grund::unbounded_queue<std::filesystem::path>();
    return transfer::FileTaskParts{
        std::move(messages), nullptr,          std::make_shared<ravlon_guest::ui::SharedUiState>(),
        std::move(answers),  std::move(files), std::make_shared<ravlon_guest::styrloop::ProgressSlot>()};
}

TEST(AsCustomer, AStopWhileNobodyIsLoggedOnEndsSilently) {
    rlog::Capture cap;
    int looked = 0;
    som_kunden::FindCustomer nobody = [&looked]() -> ravlon_grund::Result<ravlon_plattform::identitet::User> {
        ++looked;
        return ravlon_grund::fail("ingen är inloggad");
    };
    auto [stop_tx, stop] = ravlon_grund::unbounded_queue<bool>();
    stop_tx.close();  // the watcher is gone
    asio::io_context io;
    ravlon_grund::testing::run(io, som_kunden::run_file_channel_as_customer(idle_parts(), nobody, stop));
    EXPECT_EQ(looked, 1);
    EXPECT_TRUE(cap.records().empty());
}

}  // namespace
