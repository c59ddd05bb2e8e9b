#pragma once
// The desktop's clipboard for one connection: the watcher that sends the
// customer's copies to the technician, and the technician's texts placed on
// the customer's clipboard.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "ravlon_clipboard/urklippsvakt.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "styrloop/styrloop_skrivbord.hpp"
#include "ui.hpp"

namespace ravlon_guest::skrivbordsmiljo {

// The X clipboard of the process, opened on first use, and what it remembers
// across connections.
struct ProcessClipboard {
    bool opened = false;
    std::shared_ptr<ravlon_clipboard::delning::Clipboard> clipboard;  // null when there is none
    // Lives as long as the process's desktop, so a watcher restarted by a new
    // consent does not send back what the technician placed.
    std::shared_ptr<ravlon_clipboard::delning::ClipboardState> state =
        std::make_shared<ravlon_clipboard::delning::ClipboardState>();
};

class ConnectionClipboard {
public:
    // Without the session's window state (`ui`) or the connection, the watcher
    // does not start and the technician's texts are dropped, each said in the log.
    ConnectionClipboard(const styrloop::ConnectionParts& parts, std::shared_ptr<ui::SharedUiState> ui,
                        ProcessClipboard& desktop);
    // After this the watcher's sends find no channel.
    ~ConnectionClipboard();
    ConnectionClipboard(const ConnectionClipboard&) = delete;
    ConnectionClipboard& operator=(const ConnectionClipboard&) = delete;

    // The watcher runs on a thread of its own; its sends wait for the session's
    // executor, and its task's abort ends such a wait at once.
    styrloop::TaskPtr start_watcher();
    void receive(const ravlon_proto::proto::ClipboardMessage& message);

    class Link;

private:
    ravlon_clipboard::delning::Clipboard* desktop_clipboard();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<ui::SharedUiState> ui_;
    ProcessClipboard& desktop_;
    std::shared_ptr<Link> link_;                                   // none without the connection
    std::optional<ravlon_clipboard::delning::Assembly> assembly_;  // only the control loop uses it
};

}  // namespace ravlon_guest::skrivbordsmiljo
