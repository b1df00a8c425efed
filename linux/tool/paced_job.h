// A job that must run at least once every interval while the loop runs
// (looking at the process table for new members of the tree), done at as few
// wakes of the process as it can. Every wake is paid for, and waking a thread
// that sleeps costs far more than a little work on one that is awake anyway:
// the library's data thread is, in every cycle of the graph. When the job is
// nearly due, a cheap probe runs there (has any process started since the
// last look?) and pushes the timer back; only when the probe says so is the
// main loop woken, at once, to run the job. When no cycle comes in time
// (nothing is playing, or the graph's period is long), the timer wakes the
// main loop and the job runs there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "linux/pipewire/pipewire_api.h"

class PacedJob {
public:
    // The job runs on the loop at most interval apart; a wake probes from
    // `early` on before it is due. `now` gives the time in ns
    // (CLOCK_MONOTONIC) on any thread.
    PacedJob(std::function<void()> job, std::function<bool()> probe, uint64_t intervalNs,
             uint64_t earlyNs, std::function<uint64_t()> now = MonotonicNs);
    ~PacedJob();
    PacedJob(const PacedJob&) = delete;
    PacedJob& operator=(const PacedJob&) = delete;

    // Creates the timer on loop; false (errno set) when it cannot.
    bool Start(pw_loop* loop);
    // Once no thread calls OnWake any more.
    void Stop();

    // A wake that a thread had anyway (one thread, not the loop's): runs the
    // probe when the job is nearly due, then pushes the timer back, or makes
    // it fire at once when the probe asks for the job.
    void OnWake();

    static uint64_t MonotonicNs();

private:
    void OnTimer();
    // Makes the timer fire after afterNs (0: at once); any thread.
    void Arm(uint64_t afterNs);

    std::function<void()> job_;
    std::function<bool()> probe_;  // on the waking thread only
    uint64_t intervalNs_;
    uint64_t earlyNs_;
    std::function<uint64_t()> now_;
    // A timerfd of its own rather than the loop's timer: the waking thread
    // re-arms it, and a timerfd may be set from any thread. Created and
    // closed by the loop's thread while no wake comes.
    int timerFd_ = -1;
    LoopSource timer_;
    // When the job last ran or the probe last found nothing to do: written
    // by the loop's thread and the waking thread, read by both.
    std::atomic<uint64_t> lastLookNs_{0};
};
