#pragma once
// namespace ravlon_guest::som_kunden: the file task in a root process that
// acts for the customer (the agent). It runs on a thread of its own,
// "som-kunden", that takes the customer's ids for as long as the engine runs,
// so that every file it creates, renames or deletes is the customer's while
// the rest of the process keeps its own.

#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_plattform/identitet.hpp"
#include "styrloop/styrloop_skrivbord.hpp"
#include "skrivbordsmiljo/transfer.hpp"

namespace ravlon_guest::som_kunden {

// The user logged on in the process's session; an error while there is none.
using FindCustomer = std::function<ravlon_grund::Result<ravlon_plattform::identitet::User>()>;

inline constexpr std::chrono::seconds kLookAgainAfter{2};
inline constexpr std::string_view kThreadName = "som-kunden";

// The thread's body: its own single-threaded runtime running
// run_file_channel_as_customer. Dropping `done` at the end tells the watcher.
void run_as_customer_thread(transfer::FileTaskParts parts, FindCustomer find, ravlon_grund::Receiver<bool> stop,
                            ravlon_grund::Sender<bool> done);

// Waits for a customer (looking again every 2 s, silently), takes his ids and
// runs the file task as him until it ends or `stop` ends; then switches back.
boost::asio::awaitable<void> run_file_channel_as_customer(transfer::FileTaskParts parts, FindCustomer find,
                                                          ravlon_grund::Receiver<bool>& stop);

// The watcher on the session's runtime: ends when the thread has; aborting it
// drops `stop`, which ends the thread's run.
boost::asio::awaitable<void> await_customer_thread(ravlon_grund::Sender<bool> stop, ravlon_grund::Receiver<bool> done);

// Says that no file task runs because the customer could not be found.
void refuse_unknown_customer();

// Starts the thread and its watcher on `session`; the handle is the watcher's.
styrloop::TaskPtr start_customer_thread(boost::asio::any_io_executor session, transfer::FileTaskParts parts,
                                        FindCustomer find);

}  // namespace ravlon_guest::som_kunden
