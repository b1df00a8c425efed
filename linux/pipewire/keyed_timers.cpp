/*
 * Starts a key's one-shot timer on the loop, replacing any earlier timer for that key, and when
 * the timer fires it is removed before the owner's handler gets the key.
 */
#include "linux/pipewire/keyed_timers.h"

bool KeyedTimers::Start(pw_loop* loop, uint32_t key, long nanoseconds) {
    timers_.erase(key);  // replaced, also when the new one cannot be made
    auto timer = std::make_unique<Timer>();
    timer->owner = this;
    timer->key = key;
    timer->source = LoopSource(loop, AddTimerSource(
                                         loop,
                                         [](void* data, uint64_t) {
                                             auto* fired = static_cast<Timer*>(data);
                                             KeyedTimers* owner = fired->owner;
                                             // Owner and key are copied out first, because erasing
                                             // the entry below destroys this Timer and its source,
                                             // leaving `fired` dangling.
                                             const uint32_t firedKey = fired->key;
                                             owner->timers_.erase(firedKey);  // this timer with it
                                             owner->onFired_(firedKey);
                                         },
                                         timer.get()));
    if (!timer->source) return false;
    if (ArmTimerSourceAfterNs(loop, timer->source.Get(), nanoseconds) < 0) return false;
    // The timer is stored only once armed; on either failure its unique_ptr destroys the source it
    // made.
    timers_[key] = std::move(timer);
    return true;
}
