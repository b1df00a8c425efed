#include "linux/pipewire/keyed_timers.h"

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
    ArmTimerSource(loop, timer->source.Get(), timespec{0, nanoseconds});
    timers_[key] = std::move(timer);
    return true;
}
