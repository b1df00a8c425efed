/*
 * Runs a job from a one-shot timerfd on the PipeWire loop at most intervalNs apart, re-arming
 * after each run. OnWake, called from another thread, either pushes that timer back when its probe
 * finds nothing or sets it to fire at once. Both sides record their last look in lastLookNs_,
 * which decides when OnWake probes.
 */
#include "linux/tool/paced_job.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <utility>

PacedJob::PacedJob(std::function<void()> job, std::function<bool()> probe, uint64_t intervalNs,
                   uint64_t earlyNs, std::function<uint64_t()> now)
    : job_(std::move(job)),
      probe_(std::move(probe)),
      intervalNs_(intervalNs),
      earlyNs_(earlyNs),
      now_(std::move(now)) {}

PacedJob::~PacedJob() {
    Stop();
}

uint64_t PacedJob::MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

bool PacedJob::Start(pw_loop* loop) {
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) return false;
    timer_ = LoopSource(
        loop,
        AddIoSource(
            loop, timerFd_, SPA_IO_IN,
            [](void* data, int, uint32_t) { static_cast<PacedJob*>(data)->OnTimer(); }, this));
    if (!timer_) {
        Stop();
        return false;
    }
    lastLookNs_ = now_();
    Arm(intervalNs_);
    return true;
}

void PacedJob::Stop() {
    timer_.Reset();
    if (timerFd_ >= 0) close(timerFd_);
    timerFd_ = -1;
}

void PacedJob::OnWake() {
    if (timerFd_ < 0) return;
    const uint64_t now = now_();
    // Probes only within earlyNs of being due: with an interval of 1 s and early of 200 ms, a wake
    // 0.7 s after the last look returns here (0.9 < 1), while one at 0.85 s probes (1.05).
    if (now - lastLookNs_.load(std::memory_order_relaxed) + earlyNs_ < intervalNs_) return;
    if (probe_()) {
        Arm(0);
    } else {
        lastLookNs_.store(now, std::memory_order_relaxed);
        Arm(intervalNs_);
    }
}

void PacedJob::OnTimer() {
    uint64_t expirations = 0;
    // The descriptor is non-blocking, so with no expiration pending the read fails rather than
    // waits.
    if (read(timerFd_, &expirations, sizeof expirations) < 0) return;  // already handled
    job_();
    lastLookNs_.store(now_(), std::memory_order_relaxed);
    Arm(intervalNs_);
}

void PacedJob::Arm(uint64_t afterNs) {
    // A zero time would disarm the timer: "at once" is the next nanosecond.
    const uint64_t after = afterNs == 0 ? 1 : afterNs;
    itimerspec value{};
    value.it_value.tv_sec = static_cast<time_t>(after / 1'000'000'000u);
    value.it_value.tv_nsec = static_cast<long>(after % 1'000'000'000u);
    timerfd_settime(timerFd_, 0, &value, nullptr);
}
