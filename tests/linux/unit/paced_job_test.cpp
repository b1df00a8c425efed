// A job paced by the wakes another thread has anyway, with a timer behind
// them: a wake probes only once the job is nearly due, wakes the loop for the
// job only when the probe asks for it, and otherwise pushes the timer back;
// the timer runs the job when no wake comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "linux/pipewire/pipewire_api.h"
#include "linux/tool/paced_job.h"
#include "tests/linux/unit/loop_run.h"

namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(PacedJob, AWakeProbesWhenTheJobIsNearlyDueAndRunsItOnlyWhenAsked) {
    PipeWireLibrary library;
    const MainLoopPtr loop(pw_main_loop_new(nullptr));
    ASSERT_NE(loop, nullptr);
    const uint64_t start = 1000 * kMs;
    uint64_t now = start;
    int probes = 0, runs = 0;
    bool asks = false;
    PacedJob job(
        [&] {
            ++runs;
            pw_main_loop_quit(loop.get());
        },
        [&] {
            ++probes;
            return asks;
        },
        50 * kMs, 10 * kMs, [&now] { return now; });
    job.OnWake();  // not started: nothing probes
    EXPECT_EQ(probes, 0);
    ASSERT_TRUE(job.Start(pw_main_loop_get_loop(loop.get())));
    // (ms since the start at each wake, probes expected by then): due 50 ms
    // after the last look, probed from 40 ms on; a probe that finds nothing
    // counts as a look.
    const struct {
        uint64_t atMs;
        int probes;
    } wakes[] = {{30, 0}, {39, 0}, {40, 1}, {50, 1}, {79, 1}, {80, 2}, {200, 3}};
    for (const auto& wake : wakes) {
        now = start + wake.atMs * kMs;
        job.OnWake();
        EXPECT_EQ(probes, wake.probes) << "at " << wake.atMs << " ms";
    }
    EXPECT_EQ(runs, 0);
    // A probe that asks for the job: the loop runs it at once.
    asks = true;
    now += 50 * kMs;
    job.OnWake();
    EXPECT_EQ(probes, 4);
    RunFor(loop.get(), 10'000);
    EXPECT_EQ(runs, 1);
    job.Stop();
    now += 100 * kMs;
    job.OnWake();
    EXPECT_EQ(probes, 4);
}

TEST(PacedJob, TheTimerRunsTheJobWhenNoWakeComes) {
    PipeWireLibrary library;
    const MainLoopPtr loop(pw_main_loop_new(nullptr));
    ASSERT_NE(loop, nullptr);
    int runs = 0;
    PacedJob job(
        [&] {
            if (++runs == 3) pw_main_loop_quit(loop.get());
        },
        [] { return true; }, 10 * kMs, 2 * kMs);
    ASSERT_TRUE(job.Start(pw_main_loop_get_loop(loop.get())));
    RunFor(loop.get(), 10'000);  // a bound, so that a job that never runs fails
    EXPECT_EQ(runs, 3);
    job.Stop();
}

TEST(PacedJob, WakesThatFindNothingKeepTheTimerFromFiring) {
    // Another thread wakes every 5 ms and its probe finds nothing: every
    // 100 ms it pushes the timer back by the interval, a second, so the loop
    // is never woken in 1.5 s. (A thread held up for 0.9 s would fail it.)
    PipeWireLibrary library;
    const MainLoopPtr loop(pw_main_loop_new(nullptr));
    ASSERT_NE(loop, nullptr);
    std::atomic<int> probes{0};
    int runs = 0;
    PacedJob job([&] { ++runs; },
                 [&] {
                     ++probes;
                     return false;
                 },
                 1000 * kMs, 900 * kMs);
    ASSERT_TRUE(job.Start(pw_main_loop_get_loop(loop.get())));
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop) {
            job.OnWake();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    RunFor(loop.get(), 1500);
    stop = true;
    waker.join();
    job.Stop();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(runs, 0);
    EXPECT_GE(probes, 10);
}

}  // namespace
