// The system's requests to end reach the program's own way out through the event loop, and the handlers that were
// there before come back afterwards.
#include "platform/quit_signals.h"

#include <csignal>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_task.h"

namespace zelvon {
namespace {

void quitSignalsTestEarlierHandler(int) {}

TEST(QuitSignals, EachSignalReachesTheEventLoopAndTheEarlierHandlersComeBack) {
    struct sigaction earlier {};
    earlier.sa_handler = quitSignalsTestEarlierHandler;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved[std::size(QuitSignals::handled)] = {};
    for (std::size_t i = 0; i < std::size(QuitSignals::handled); ++i)
        ASSERT_EQ(::sigaction(QuitSignals::handled[i], &earlier, &saved[i]), 0);

    {
        std::vector<int> received;
        QuitSignals quit([&](int signal) { received.push_back(signal); });
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(signal);
            received.clear();
            // Delivered to this process as the system would: the handler runs, and the program goes on.
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_TRUE(test::processEventsUntil([&] { return !received.empty(); }));
            EXPECT_EQ(received, std::vector<int>{signal});
        }
        // Several at once each arrive.
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        received.clear();
        EXPECT_TRUE(test::processEventsUntil([&] { return received.size() == 2; }));
    }

    for (std::size_t i = 0; i < std::size(QuitSignals::handled); ++i) {
        struct sigaction now {};
        ASSERT_EQ(::sigaction(QuitSignals::handled[i], nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, &quitSignalsTestEarlierHandler) << QuitSignals::handled[i];
        ::sigaction(QuitSignals::handled[i], &saved[i], nullptr);
    }
}

} // namespace
} // namespace zelvon
