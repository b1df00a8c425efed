// One-shot timers by key on a real PipeWire loop: each fires once with its
// key, one started again for its key fires only at the later time, one
// cancelled never fires, and times of a second or more are kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "linux/pipewire/keyed_timers.h"
#include "linux/pipewire/pipewire_api.h"
#include "tests/linux/unit/loop_run.h"

namespace {

constexpr long kMsNs = 1'000'000;

TEST(KeyedTimers, EachKeyFiresOnceAtItsLatestStartAndACancelledOneNever) {
    PipeWireLibrary library;
    const MainLoopPtr loop(pw_main_loop_new(nullptr));
    ASSERT_NE(loop, nullptr);
    pw_loop* events = pw_main_loop_get_loop(loop.get());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<uint32_t, long>> fired;  // key, ms after the start
    KeyedTimers timers([&](uint32_t key) {
        fired.emplace_back(key,
                           static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count()));
        if (fired.size() == 3) pw_main_loop_quit(loop.get());
    });
    ASSERT_TRUE(timers.Start(events, 7, 300 * kMsNs));
    ASSERT_TRUE(timers.Start(events, 8, 500 * kMsNs));
    ASSERT_TRUE(timers.Start(events, 9, 50 * kMsNs));
    ASSERT_TRUE(timers.Start(events, 7, 1200 * kMsNs));  // replaces the 300 ms one
    ASSERT_TRUE(timers.Start(events, 10, 150 * kMsNs));
    timers.Cancel(10);
    RunFor(loop.get(), 10'000);
    RunFor(loop.get(), 300);  // a cancelled or replaced timer would fire in here

    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].first, 9u);
    EXPECT_EQ(fired[1].first, 8u);
    EXPECT_EQ(fired[2].first, 7u);
    EXPECT_GE(fired[0].second, 50);
    EXPECT_GE(fired[1].second, 500);
    EXPECT_GE(fired[2].second, 1200);
    EXPECT_LT(fired[2].second, 5000);
}

TEST(KeyedTimers, ClearedTimersNeverFire) {
    PipeWireLibrary library;
    const MainLoopPtr loop(pw_main_loop_new(nullptr));
    ASSERT_NE(loop, nullptr);
    pw_loop* events = pw_main_loop_get_loop(loop.get());
    int fired = 0;
    KeyedTimers timers([&](uint32_t) { ++fired; });
    ASSERT_TRUE(timers.Start(events, 1, 20 * kMsNs));
    ASSERT_TRUE(timers.Start(events, 2, 40 * kMsNs));
    timers.Clear();
    RunFor(loop.get(), 200);
    EXPECT_EQ(fired, 0);
}

}  // namespace
