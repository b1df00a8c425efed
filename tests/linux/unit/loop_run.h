// Runs a PipeWire main loop in a test with a bound, so that a timer or a job
// that never comes fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include "linux/pipewire/pipewire_api.h"

// Runs the loop until quit, or for at most `ms`.
inline void RunFor(pw_main_loop* loop, long ms) {
    pw_loop* events = pw_main_loop_get_loop(loop);
    LoopSource deadline(events, AddTimerSource(
                                    events,
                                    [](void* data, uint64_t) {
                                        pw_main_loop_quit(static_cast<pw_main_loop*>(data));
                                    },
                                    loop));
    ASSERT_TRUE(deadline);
    ASSERT_GE(ArmTimerSourceAfterNs(events, deadline.Get(), ms * 1'000'000), 0);
    pw_main_loop_run(loop);
}
