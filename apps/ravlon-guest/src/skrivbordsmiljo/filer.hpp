#pragma once
// The desktop's file transfer for one connection: the file task on that
// connection's "ravlon.files", in the customer's home folder or, in a root
// process, as the customer himself.

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "skrivbordsmiljo/som_kunden.hpp"
#include "skrivbordsmiljo/transfer.hpp"
#include "styrloop/styrloop_skrivbord.hpp"
#include "ui.hpp"

namespace ravlon_guest::skrivbordsmiljo {

// What the file task of a session needs besides the connection.
struct FileTaskSettings {
    std::shared_ptr<ui::SharedUiState> ui;
    std::filesystem::path home;  // the customer's own process: his home folder
    // Set in a root process acting for a customer: the task then runs as him
    // on its own thread, in his home folder from the password database.
    som_kunden::FindCustomer customer;
    // A root process whose customer could not be found: no file task runs,
    // since it would run as root.
    bool customer_unknown = false;
};

class ConnectionFiles {
public:
    // Without the session's settings or the connection's file channel the
    // task does not start, and the log says why.
    ConnectionFiles(const styrloop::ConnectionParts& parts, const std::optional<FileTaskSettings>& settings);
    styrloop::TaskPtr start_task(ravlon_grund::Receiver<bool> answers,
                                 ravlon_grund::Receiver<std::filesystem::path> files,
                                 std::shared_ptr<styrloop::ProgressSlot> progress);

private:
    boost::asio::any_io_executor executor_;
    std::optional<FileTaskSettings> settings_;
    std::optional<transfer::FilesChannel> channel_;
};

}  // namespace ravlon_guest::skrivbordsmiljo
