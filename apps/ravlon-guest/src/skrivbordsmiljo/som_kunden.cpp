#include "skrivbordsmiljo/som_kunden.hpp"

#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_grund/vantan.hpp"

namespace ravlon_guest::som_kunden {

namespace asio = boost::asio;
namespace identitet = ravlon_plattform::identitet;
namespace rlog = ravlon_grund::log;

namespace {
constexpr std::string_view kLogTarget = "ravlon_guest::som_kunden";

void refuse_identity(const ravlon_grund::Error& why) {
    LOG_ERROR(kLogTarget, "kunde inte byta till kundens identitet, filöverföringen körs inte", rlog::field("err", why));
}
}  // namespace

void refuse_unknown_customer() { refuse_identity(ravlon_grund::Error("kundens konto gick inte att ta reda på")); }

void run_as_customer_thread(transfer::FileTaskParts parts, FindCustomer find, ravlon_grund::Receiver<bool> stop,
                            ravlon_grund::Sender<bool> done) {
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        LOG_ERROR(kLogTarget, "kunde inte starta körningen som kunden", rlog::field("err", std::string(e.what())));
        return;
    }
    auto run = run_file_channel_as_customer(std::move(parts), std::move(find), stop);
    asio::co_spawn(*io, std::move(run), [](std::exception_ptr) {});
    io->run();
    (void)done;  // dropped here: the watcher hears that the thread ended
}

asio::awaitable<void> run_file_channel_as_customer(transfer::FileTaskParts parts, FindCustomer find,
                                                   ravlon_grund::Receiver<bool>& stop) {
    auto& clock = ravlon_grund::real_clock();
    auto customer = find();
    while (!customer) {
        auto stopping = stop.async_recv();
        auto pause = clock.sleep_for(kLookAgainAfter);
        auto first = co_await ravlon_grund::first_of(std::move(stopping), std::move(pause));
        if (first.first == 0) co_return;
        customer = find();
    }
    auto identity = identitet::ThreadIdentity::become(*customer);
    if (!identity) {
        refuse_identity(identity.error());
        co_return;
    }
    LOG_INFO(kLogTarget, "filöverföringen körs som kunden");
    // His folder comes from the password database, never from this process's environment.
    auto running = transfer::run_file_channel(std::move(parts), customer->home);
    auto stopping = stop.async_recv();
    (void)co_await ravlon_grund::first_of(std::move(running), std::move(stopping));
    // Leaving the frame switches the thread back.
}

asio::awaitable<void> await_customer_thread(ravlon_grund::Sender<bool> stop, ravlon_grund::Receiver<bool> done) {
    (void)co_await done.async_recv();
    (void)stop;
}

styrloop::TaskPtr start_customer_thread(asio::any_io_executor session, transfer::FileTaskParts parts,
                                        FindCustomer find) {
    auto [stop_tx, stop_rx] = ravlon_grund::unbounded_queue<bool>();
    auto [done_tx, done_rx] = ravlon_grund::unbounded_queue<bool>();
    try {
        // Never joined: the stop and done queues are the only link.
        ravlon_grund::spawn_detached(
            std::string(kThreadName), [parts = std::move(parts), find = std::move(find), stop = std::move(stop_rx),
                                       done = std::move(done_tx)]() mutable {
                run_as_customer_thread(std::move(parts), std::move(find), std::move(stop), std::move(done));
            });
    } catch (const std::system_error& e) {
        LOG_ERROR(kLogTarget, "kunde inte starta tråden som kunden", rlog::field("err", std::string(e.what())));
    }
    return std::make_unique<transfer::SpawnedTask>(session,
                                                   await_customer_thread(std::move(stop_tx), std::move(done_rx)));
}

}  // namespace ravlon_guest::som_kunden
