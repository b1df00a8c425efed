// Where the capture's buffers are taken, by the library's version.
#include <gtest/gtest.h>

#include "linux/tool/capture_stream.h"

namespace {

// The major version decides: 0.x asks for the data thread, while 1.0 and later do not. "10.0.1"
// shows that the major version is compared as a number. A missing, empty or unparseable version
// counts as older.
TEST(TakesBuffersOnDataThread, OnlyLibrariesBeforeOneAreAskedForTheDataThread) {
    const struct {
        const char* version;
        bool dataThread;
    } cases[] = {
        {"0.3.65", true},  {"0.3.80", true}, {"1.0.0", false}, {"1.4.2", false},
        {"10.0.1", false}, {nullptr, true},  {"", true},       {"unknown", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TakesBuffersOnDataThread(c.version), c.dataThread)
            << (c.version ? c.version : "(none)");
    }
}

}  // namespace
