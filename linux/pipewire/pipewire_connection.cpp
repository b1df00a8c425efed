/*
 * Sets up the loop, the library's context and the core connection, and turns the core's events
 * into the two handlers given to Connect: done events on the core become sync answers, and errors
 * that end the connection become failures. A timer from SetDeadline reports through the same
 * failure handler with kNoAnswerError. Version checks pick the client configuration for a
 * real-time data thread and tell whether the server makes client links active. Close takes
 * everything down in the reverse order Connect built it.
 */
#include "linux/pipewire/pipewire_connection.h"

#include <cerrno>
#include <cstdio>
#include <utility>

const pw_core_events PipeWireConnection::kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = [](void* data, uint32_t id, int seq) {
        auto* connection = static_cast<PipeWireConnection*>(data);
        // onSync_ may be empty, since Connect defaults it.
        if (id == PW_ID_CORE && connection->onSync_) connection->onSync_(seq);
    };
    events.error = [](void* data, uint32_t id, int, int res, const char* message) {
        // res arrives negative, so -res hands on a positive error number.
        if (!EndsConnection(id, res)) return;
        static_cast<PipeWireConnection*>(data)->onFailure_(
            -res, message != nullptr && *message != '\0'
                      ? std::string("the PipeWire server failed: ") + message
                      : "the PipeWire server failed");
    };
    return events;
}();

bool EndsConnection(uint32_t id, int res) {
    // The library reports a closed or broken socket on the core as EPIPE.
    return id == PW_ID_CORE && (res == -EPIPE || res == -ECONNRESET || res == -ENOTCONN);
}

namespace {

// Whether a version string is at least major.minor.micro; nothing when it
// cannot be read.
std::optional<bool> AtLeast(const char* version, int major, int minor, int micro) {
    int readMajor = 0, readMinor = 0, readMicro = 0;
    // All three numbers must be read; "1.4" reads two and gives nothing.
    if (version == nullptr ||
        std::sscanf(version, "%d.%d.%d", &readMajor, &readMinor, &readMicro) != 3) {
        return std::nullopt;
    }
    // Compares from the most significant part: "0.3.65" against 0.3.68 has equal major and minor,
    // and 65 < 68 gives false; "1.4.2" against 1.3.81 is settled at minor, 4 > 3, giving true.
    if (readMajor != major) return readMajor > major;
    if (readMinor != minor) return readMinor > minor;
    return readMicro >= micro;
}

}  // namespace

std::optional<std::string> RealTimeConfigName(const char* libraryVersion) {
    // Library 0.3.65 gives false here, so client-rt.conf; 1.4.2 gives true, so the default.
    const std::optional<bool> clientConfIsRealTime = AtLeast(libraryVersion, 1, 3, 81);
    // Unknown: the default, which never warns.
    if (!clientConfIsRealTime || *clientConfIsRealTime) return std::nullopt;
    return std::string("client-rt.conf");
}

bool ClientLinksAreActive(const char* serverVersion) {
    return AtLeast(serverVersion, 0, 3, 68).value_or(false);
}

std::optional<SetupFailure> PipeWireConnection::Connect(FailureHandler onFailure,
                                                        SyncHandler onSync) {
    // The handlers are stored before the core listener and any deadline can call them.
    onFailure_ = std::move(onFailure);
    onSync_ = std::move(onSync);
    mainLoop_.reset(pw_main_loop_new(nullptr));
    if (!mainLoop_) return SetupFailure{errno, "cannot create the event loop"};
    loop_ = pw_main_loop_get_loop(mainLoop_.get());

    // The library's configuration for clients that want a real-time data
    // thread; its only difference from the default is module-rt.
    std::optional<std::string> configName;
    if (dataThread_ == DataThread::kRealTime) {
        configName = RealTimeConfigName(pw_get_library_version());
    }
    pw_properties* properties =
        configName ? pw_properties_new(PW_KEY_CONFIG_NAME, configName->c_str(), nullptr) : nullptr;
    context_.reset(pw_context_new(loop_, properties, 0));
    if (!context_) return SetupFailure{errno, "cannot set up the PipeWire client library"};

    core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    if (!core_) {
        // The library reports every way of finding no server as EHOSTDOWN.
        const int error = errno;
        if (error != EHOSTDOWN) return SetupFailure{error, "cannot connect to the PipeWire server"};
        return SetupFailure{error,
                            "no PipeWire server to connect to; start one, or point "
                            "XDG_RUNTIME_DIR or PIPEWIRE_REMOTE at it"};
    }
    // Attached only once the core exists; Close removes it only while a core is there.
    AddCoreListener(core_.get(), &coreListener_, &kCoreEvents, this);
    return std::nullopt;
}

std::optional<SetupFailure> PipeWireConnection::SetDeadline(const timespec& after) {
    // Assigning replaces, and so removes, any earlier deadline timer, so only the latest one can
    // fire.
    deadline_ = LoopSource(loop_, AddTimerSource(
                                      loop_,
                                      [](void* data, uint64_t) {
                                          static_cast<PipeWireConnection*>(data)->onFailure_(
                                              kNoAnswerError, "the PipeWire server did not answer");
                                      },
                                      this));
    if (!deadline_) return SetupFailure{errno, "cannot create the event loop"};
    ArmTimerSource(loop_, deadline_.Get(), after);
    return std::nullopt;
}

int PipeWireConnection::Sync() {
    // The returned number comes back through a done event to onSync_.
    return SyncCore(core_.get());
}

void PipeWireConnection::Close() {
    // The deadline source and core listener go before the core, the core before the context, and
    // the context before the loop they all use.
    deadline_.Reset();
    if (core_) spa_hook_remove(&coreListener_);
    core_.reset();
    context_.reset();
    mainLoop_.reset();
    // Cleared so Loop() never returns a destroyed loop; a second Close, as from the destructor,
    // then finds nothing left to release.
    loop_ = nullptr;
}
