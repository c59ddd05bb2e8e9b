#include "ravlon_plattform/avslut.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Each signal, in a child of its own so that this process keeps the default
// action: the child lives on, is told the signal's name and leaves by itself.
TEST(TerminationSignals, AreToldByNameInsteadOfEndingTheProcess) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(
            {
                std::atomic<bool> told{false};
                const std::string expected = name;
                const bool first = ravlon_plattform::avslut::watch_termination_signals(
                    [&](std::string_view got) { told = got == expected; });
                const bool second = ravlon_plattform::avslut::watch_termination_signals([](std::string_view) {});
                std::raise(signal);
                for (int i = 0; i < 6000 && !told; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::_Exit(first && !second && told ? 7 : 1);
            },
            ::testing::ExitedWithCode(7), "");
    }
}

}  // namespace
