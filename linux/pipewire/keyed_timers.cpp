#include "linux/pipewire/keyed_timers.h"

#include <ctime>

bool KeyedTimers::Start(pw_loop* loop, uint32_t key, long nanoseconds) {
    auto timer = std::make_unique<Timer>();
    timer->owner = this;
    timer->key = key;
    timer->source = LoopSource(loop, AddTimerSource(
                                         loop,
                                         [](void* data, uint64_t) {
                                             auto* fired = static_cast<Timer*>(data);
                                             KeyedTimers* owner = fired->owner;
                                             const uint32_t firedKey = fired->key;
                                             owner->timers_.erase(firedKey);  // this timer with it
                                             owner->onFired_(firedKey);
                                         },
                                         timer.get()));
    if (!timer->source) return false;
    constexpr long kPerSecond = 1'000'000'000;
    if (ArmTimerSource(loop, timer->source.Get(),
                       timespec{static_cast<time_t>(nanoseconds / kPerSecond),
                                nanoseconds % kPerSecond}) < 0) {
        return false;
    }
    timers_[key] = std::move(timer);
    return true;
}
