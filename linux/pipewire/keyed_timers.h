// One-shot timers on a PipeWire loop, at most one per key (a node id):
// starting a key's timer again replaces it. Runs on the loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "linux/pipewire/pipewire_api.h"

class KeyedTimers {
public:
    // Called on the loop with the key of a timer that fired; the timer is
    // gone by then.
    using FiredHandler = std::function<void(uint32_t key)>;

    explicit KeyedTimers(FiredHandler onFired) : onFired_(std::move(onFired)) {}

    // Fires after `nanoseconds`; false when the loop could not make or arm
    // a timer (the key's earlier timer is gone then too).
    bool Start(pw_loop* loop, uint32_t key, long nanoseconds);
    void Cancel(uint32_t key) { timers_.erase(key); }
    // Before the loop goes.
    void Clear() { timers_.clear(); }

private:
    struct Timer {
        KeyedTimers* owner = nullptr;
        uint32_t key = 0;
        LoopSource source;
    };

    FiredHandler onFired_;
    std::map<uint32_t, std::unique_ptr<Timer>> timers_;
};
