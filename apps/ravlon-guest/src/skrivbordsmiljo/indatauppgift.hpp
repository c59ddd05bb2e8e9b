#pragma once
// namespace ravlon_guest::main: the input task. It takes the technician's
// events off "ravlon.input", drops what the consent rule holds back, and
// hands the rest to one injecting thread. In the customer process that thread
// gives each event to the elevated helper while one takes them and injects
// locally otherwise; in the agent, "agent-indata" injects them all into the
// customer's desktop. Ending the task, also by abort, releases every key and
// button it holds.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "skrivbordsmiljo/elevated.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_input/input.hpp"
#include "styrloop/styrloop_skrivbord.hpp"
#include "ui.hpp"

namespace ravlon_guest::main {

// `make_filter` runs on the injecting thread (X connections are per thread).
styrloop::TaskPtr start_input_task(const styrloop::InputFeed& feed, std::shared_ptr<elevated::HelperSlot> slot,
                                   std::function<ravlon_input::input::InputFilter()> make_filter);

// The agent's: none when its thread cannot be started (said in the log).
styrloop::TaskPtr start_agent_input_task(const styrloop::InputFeed& feed,
                                         std::function<ravlon_input::input::InputFilter()> make_filter);

// The body of "agent-indata": injects each event from `events` on the
// desktop that receives input until the queue closes or `stopped()` says so,
// then releases every key and button still held.
void agent_input_thread(ravlon_grund::Receiver<ravlon_proto::proto::InputEvent> events,
                        const std::function<ravlon_input::input::InputFilter()>& make_filter,
                        const std::function<bool()>& stopped);

}  // namespace ravlon_guest::main

namespace ravlon_guest::skrivbordsmiljo {

// The desktop's input for one connection: the input task, and the elevated
// helper the customer allowed for this connection, which ends with it; while
// it runs the customer's window shows it (`window`, when there is one).
class ConnectionInput {
public:
    ConnectionInput(ravlon_plattform::forhojning::ElevationPrompt& prompt, std::shared_ptr<ui::SharedUiState> window)
        : prompt_(prompt), ui_(std::move(window)) {}
    ~ConnectionInput();
    ConnectionInput(const ConnectionInput&) = delete;
    ConnectionInput& operator=(const ConnectionInput&) = delete;
    // In the agent its own thread injects everything ("agent-indata"); in the
    // customer's process the elevated helper takes the events while it runs.
    styrloop::TaskPtr start_input(bool agent, const styrloop::InputFeed& feed);
    boost::asio::awaitable<void> request_input_helper(styrloop::ControlChannel& technician);

private:
    bool started_helper() const;

    // Shared with the input task, which may still hold it for a moment after its abort.
    std::shared_ptr<elevated::HelperSlot> helper_ = std::make_shared<elevated::HelperSlot>();
    ravlon_plattform::forhojning::ElevationPrompt& prompt_;
    std::shared_ptr<ui::SharedUiState> ui_;
};

}  // namespace ravlon_guest::skrivbordsmiljo
