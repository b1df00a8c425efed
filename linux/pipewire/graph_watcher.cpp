/*
 * Follows the PipeWire registry and feeds what it announces into a PlaybackGraph. Watch adds a
 * core listener and a registry listener. Each global becomes a client, node, port, link or
 * metadata entry, and clients, nodes and the default and settings metadata are bound as proxies
 * held in Bound records. The static event tables route each proxy's events through its Bound back
 * to the watcher, which hands descriptions, states, formats, targets and settings to the graph.
 * Clients, and nodes other than playback streams, are dropped once their properties arrive; Stop
 * and global removal release the rest.
 */
#include "linux/pipewire/graph_watcher.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "linux/pipewire/stream_owner.h"

// A bound proxy with its one listener. The listener goes before the proxy,
// so that no event reaches a holder that is being destroyed.
struct GraphWatcher::Bound {
    // The watcher that the proxy's events are passed to; set before the listener is added.
    GraphWatcher* owner = nullptr;
    // The global's registry id, which every event handler passes on to the graph.
    uint32_t id = 0;
    // A playback stream's node, held for as long as it lives: its formats
    // tell which of its ports carry its own channels.
    bool followsFormats = false;
    ProxyPtr proxy;
    spa_hook listener{};

    ~Bound() { spa_hook_remove(&listener); }
};

namespace {

// A missing key reads as the empty string, so callers cannot tell absent from empty.
std::string StringProperty(const spa_dict* props, const char* key) {
    const char* value = LookupProperty(props, key);
    return value != nullptr ? value : "";
}

// True only when the client API property equals kPulseBridgeApi.
bool FromPulseBridge(const spa_dict* props) {
    return PropertyEquals(LookupProperty(props, PW_KEY_CLIENT_API), kPulseBridgeApi.data());
}

// Keys read from node properties and metadata; the two metadata names choose which metadata
// objects get bound.
constexpr char kFlatpakAppIdKey[] = "pipewire.access.portal.app_id";
constexpr char kDefaultMetadata[] = "default";
constexpr char kSettingsMetadata[] = "settings";
constexpr char kClockRateKey[] = "clock.rate";
constexpr char kLongestPeriodKey[] = "clock.max-quantum";
// The sink the session manager plays streams that follow the default into:
// {"name": "<node.name>"}.
constexpr char kDefaultSinkKey[] = "default.audio.sink";

// Reads the "name" member of a JSON object and skips any other member. For {"name": "speakers"}
// the loop reads the key "name" and returns "speakers". Null text, text that is no object, a name
// that is not a string, and an object without a name all give nothing.
std::optional<std::string> DefaultNodeName(const char* json) {
    if (json == nullptr) return std::nullopt;
    spa_json document, object;
    spa_json_init(&document, json, std::strlen(json));
    if (spa_json_enter_object(&document, &object) <= 0) return std::nullopt;
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        char name[1024];
        if (std::strcmp(key, "name") == 0) {
            if (spa_json_get_string(&object, name, sizeof name) <= 0) return std::nullopt;
            return std::string(name);
        }
        const char* skipped;
        // Steps over the value of a key other than name, so the next read is the next key.
        if (spa_json_next(&object, &skipped) <= 0) return std::nullopt;
    }
    return std::nullopt;
}

// A target property that names a sink ("-1" and "" name none).
bool NamesTarget(const char* value) {
    return value != nullptr && *value != '\0' && std::strcmp(value, "-1") != 0;
}

}  // namespace

// Pids that clients and nodes claim are resolved against procRoot.
PidClaimResolver HostPidClaims(std::string procRoot) {
    return [root = std::move(procRoot)](const PidClaim& claim) {
        return ResolvePidClaim(root, claim);
    };
}

// Registry and core events carry the watcher itself as data; the client, node and metadata tables
// below carry a Bound.
const pw_registry_events GraphWatcher::kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    // The global's permissions and version are not used.
    events.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                       const spa_dict* props) {
        static_cast<GraphWatcher*>(data)->OnGlobal(id, type, props);
    };
    events.global_remove = [](void* data, uint32_t id) {
        static_cast<GraphWatcher*>(data)->OnGlobalRemove(id);
    };
    return events;
}();

const pw_client_events GraphWatcher::kClientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = [](void* data, const pw_client_info* info) {
        auto* bound = static_cast<Bound*>(data);
        // Only an info whose properties changed is passed on. OnClientInfo then drops the proxy,
        // so one such event is all a client gives.
        if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
            bound->owner->OnClientInfo(bound->id, info->props);
        }
    };
    return events;
}();

const pw_node_events GraphWatcher::kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = [](void* data, const pw_node_info* info) {
        auto* bound = static_cast<Bound*>(data);
        // Every info is passed on; OnNodeInfo checks the change mask itself.
        bound->owner->OnNodeInfo(bound->id, *info);
    };
    // Only the param id and index matter; seq and next are ignored.
    events.param = [](void* data, int, uint32_t id, uint32_t index, uint32_t,
                      const spa_pod* param) {
        auto* bound = static_cast<Bound*>(data);
        bound->owner->OnNodeParam(bound->id, id, index, param);
    };
    return events;
}();

const pw_core_events GraphWatcher::kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = [](void* data, const pw_core_info* info) {
        // An info without a version leaves the graph's setting as it was.
        if (info == nullptr || info->version == nullptr) return;
        static_cast<GraphWatcher*>(data)->graph_.SetLinksStartStreams(
            ClientLinksAreActive(info->version));
    };
    return events;
}();

const pw_metadata_events GraphWatcher::kMetadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = [](void* data, uint32_t subject, const char* key, const char*,
                         const char* value) {
        // The property's type is not used.
        const Bound& metadata = *static_cast<Bound*>(data);
        metadata.owner->OnMetadataProperty(metadata.id, subject, key, value);
        return 0;
    };
    return events;
}();

GraphWatcher::GraphWatcher(PlaybackGraph& graph, std::string procRoot)
    : graph_(graph), procRoot_(std::move(procRoot)) {}

// Stop guards each removal, so it may already have run, as GraphReader's destructor does.
GraphWatcher::~GraphWatcher() {
    Stop();
}

std::optional<SetupFailure> GraphWatcher::Watch(pw_core* core) {
    // The loop is kept for the move timers that WaitForMove starts.
    loop_ = pw_context_get_main_loop(pw_core_get_context(core));
    // The server's info comes before the registry's first global.
    AddCoreListener(core, &coreListener_, &kCoreEvents, this);
    listensToCore_ = true;
    registry_.reset(GetRegistry(core));
    // A failed registry leaves the core listener hooked; Stop removes it.
    if (!registry_) return SetupFailure{errno, "cannot watch the PipeWire graph"};
    AddRegistryListener(registry_.get(), &registryListener_, &kRegistryEvents, this);
    return std::nullopt;
}

// Drops every held proxy first, each Bound unhooking its own listener, and cancels pending move
// waits. Then it unhooks from the registry before releasing it, and from the core.
void GraphWatcher::Stop() {
    clients_.clear();
    nodes_.clear();
    metadata_.reset();
    settings_.reset();
    moves_.Clear();
    if (registry_) spa_hook_remove(&registryListener_);
    registry_.reset();
    if (listensToCore_) spa_hook_remove(&coreListener_);
    listensToCore_ = false;
}

void GraphWatcher::OnGlobal(uint32_t id, const char* type, const spa_dict* props) {
    // Only a client whose socket pid runs PipeWire is bound to read what it claims; any other is
    // added with its socket pid alone.
    if (PropertyEquals(type, PW_TYPE_INTERFACE_Client)) {
        ClientGlobal client;
        client.socketPid = ParsePidProperty(LookupProperty(props, PW_KEY_SEC_PID));
        client.socketPidRunsPipeWire =
            client.socketPid && RunsPipeWire(procRoot_, *client.socketPid);
        graph_.AddClient(id, client);
        if (client.socketPidRunsPipeWire) BindClient(id);
    } else if (PropertyEquals(type, PW_TYPE_INTERFACE_Node)) {
        NodeGlobal node;
        node.mediaClass = StringProperty(props, PW_KEY_MEDIA_CLASS);
        node.clientId = ParseNumberProperty(LookupProperty(props, PW_KEY_CLIENT_ID));
        node.name = StringProperty(props, PW_KEY_NODE_NAME);
        graph_.AddNode(id, node);
        // Every node is bound, for its state and properties; a playback stream also for its
        // formats.
        BindNode(id, node.mediaClass == kPlaybackStreamClass);
    } else if (PropertyEquals(type, PW_TYPE_INTERFACE_Port)) {
        const std::optional<uint32_t> node =
            ParseNumberProperty(LookupProperty(props, PW_KEY_NODE_ID));
        const char* direction = LookupProperty(props, PW_KEY_PORT_DIRECTION);
        // A port without a node id or a direction never reaches the graph.
        if (!node || direction == nullptr) return;
        PortGlobal port;
        port.node = *node;
        port.output = PropertyEquals(direction, "out");
        port.monitor = PropertyEquals(LookupProperty(props, PW_KEY_PORT_MONITOR), "true");
        port.channel = StringProperty(props, PW_KEY_AUDIO_CHANNEL);
        graph_.AddPort(id, port);
    } else if (PropertyEquals(type, PW_TYPE_INTERFACE_Metadata)) {
        // Without them, moves are not seen before they happen, and a capture
        // that joins clock groups cannot give a period back; captures go on.
        const char* name = LookupProperty(props, PW_KEY_METADATA_NAME);
        // A later global of the same name replaces the earlier binding; a failed bind leaves null.
        if (PropertyEquals(name, kDefaultMetadata)) metadata_ = BindMetadataObject(id);
        if (PropertyEquals(name, kSettingsMetadata)) settings_ = BindMetadataObject(id);
    } else if (PropertyEquals(type, PW_TYPE_INTERFACE_Link)) {
        const auto number = [&](const char* key) {
            return ParseNumberProperty(LookupProperty(props, key));
        };
        const std::optional<uint32_t> outputNode = number(PW_KEY_LINK_OUTPUT_NODE);
        const std::optional<uint32_t> outputPort = number(PW_KEY_LINK_OUTPUT_PORT);
        const std::optional<uint32_t> inputNode = number(PW_KEY_LINK_INPUT_NODE);
        const std::optional<uint32_t> inputPort = number(PW_KEY_LINK_INPUT_PORT);
        // A link missing any of its four ends never reaches the graph.
        if (!outputNode || !outputPort || !inputNode || !inputPort) return;
        graph_.AddLink(id, LinkGlobal{*outputNode, *outputPort, *inputNode, *inputPort});
    }
}

// Drops any proxy held for the id, cancels its move wait and forgets matching metadata before the
// graph drops the object. Ids that were never bound are simply not found.
void GraphWatcher::OnGlobalRemove(uint32_t id) {
    clients_.erase(id);
    nodes_.erase(id);
    moves_.Cancel(id);
    if (metadata_ && metadata_->id == id) metadata_.reset();
    if (settings_ && settings_->id == id) settings_.reset();
    graph_.Remove(id);
}

// False when the node is not held, for example after its first info dropped it, or when the call
// fails.
bool GraphWatcher::SuspendNode(uint32_t id) {
    const auto node = nodes_.find(id);
    return node != nodes_.end() && node->second->proxy &&
           ::SuspendNode(node->second->proxy.get()) >= 0;
}

void GraphWatcher::BindClient(uint32_t id) {
    auto bound = std::make_unique<Bound>();
    bound->owner = this;
    bound->id = id;
    // The free function is called here, not this method.
    bound->proxy.reset(::BindClient(registry_.get(), id));
    if (!bound->proxy) {
        graph_.DescribeClient(id, ClientDescription{});  // judged by its socket pid alone
        return;
    }
    // The Bound is the listener's data and stays in clients_ until its properties arrive or the
    // global goes.
    AddClientListener(bound->proxy.get(), &bound->listener, &kClientEvents, bound.get());
    clients_[id] = std::move(bound);
}

void GraphWatcher::BindNode(uint32_t id, bool playbackStream) {
    auto bound = std::make_unique<Bound>();
    bound->owner = this;
    bound->id = id;
    bound->proxy.reset(::BindNode(registry_.get(), id));
    if (!bound->proxy) {
        // An unbound node is still described, as empty, so the graph hears of it.
        graph_.DescribeNode(id, NodeDescription{});
        return;
    }
    AddNodeListener(bound->proxy.get(), &bound->listener, &kNodeEvents, bound.get());
    bound->followsFormats = playbackStream;
    if (playbackStream) {
        // Its own channels: which of its ports carry what it plays.
        uint32_t formats[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
        // Param events then come whenever the formats change, which is why such nodes stay held.
        SubscribeNodeParams(bound->proxy.get(), formats, 2);
    }
    nodes_[id] = std::move(bound);
}

// Null when the bind fails; the caller then holds no metadata of that name.
std::unique_ptr<GraphWatcher::Bound> GraphWatcher::BindMetadataObject(uint32_t id) {
    auto bound = std::make_unique<Bound>();
    bound->owner = this;
    bound->id = id;
    bound->proxy.reset(::BindMetadata(registry_.get(), id));
    if (!bound->proxy) return nullptr;
    AddMetadataListener(bound->proxy.get(), &bound->listener, &kMetadataEvents, bound.get());
    return bound;
}

void GraphWatcher::OnMetadataProperty(uint32_t metadata, uint32_t subject, const char* key,
                                      const char* value) {
    // Settings go to their own handler; any other bound metadata is read as the default metadata.
    if (settings_ && settings_->id == metadata) {
        OnSettingsProperty(subject, key, value);
        return;
    }
    // A new default sink: each stream the graph reports back gets a move wait.
    if (subject == PW_ID_CORE && PropertyEquals(key, kDefaultSinkKey)) {
        const std::optional<std::string> name = DefaultNodeName(value);
        if (!name) return;
        for (const uint32_t stream : graph_.SetDefaultSink(*name))
            WaitForMove(stream);
        return;
    }
    // A key of null takes every property of the subject away.
    if (key != nullptr && !PropertyEquals(key, PW_KEY_TARGET_OBJECT) &&
        !PropertyEquals(key, PW_KEY_NODE_TARGET)) {
        return;
    }
    // A move wait starts only when SetStreamTarget returns true.
    if (graph_.SetStreamTarget(subject, ParseNumberProperty(value))) WaitForMove(subject);
}

void GraphWatcher::OnSettingsProperty(uint32_t subject, const char* key, const char* value) {
    // Only core properties count; zero or unreadable numbers leave the graph's values as they
    // were.
    if (subject != PW_ID_CORE) return;
    const std::optional<uint32_t> number = ParseNumberProperty(value);
    if (!number || *number == 0) return;
    // For clock.rate set to 48000, the graph gets 48000.
    if (PropertyEquals(key, kClockRateKey)) graph_.SetClockRate(*number);
    if (PropertyEquals(key, kLongestPeriodKey)) graph_.SetLongestPeriod(*number);
}

void GraphWatcher::WaitForMove(uint32_t stream) {
    // When no timer can start, the move ends at once instead of staying pending.
    if (!moves_.Start(loop_, stream, kMoveWaitNs)) graph_.EndMove(stream);
}

void GraphWatcher::OnClientInfo(uint32_t id, const spa_dict* props) {
    ClientDescription description;
    description.fromPulseBridge = FromPulseBridge(props);
    description.claimedPid = ParsePidProperty(LookupProperty(props, PW_KEY_APP_PROCESS_ID));
    description.claimedBinary = StringProperty(props, PW_KEY_APP_PROCESS_BINARY);
    description.flatpakAppId = StringProperty(props, kFlatpakAppIdKey);
    // Its properties are all that was wanted of it. The library holds the
    // proxy while its event runs, so it can go here.
    clients_.erase(id);
    graph_.DescribeClient(id, description);
}

void GraphWatcher::OnNodeParam(uint32_t id, uint32_t param, uint32_t index, const spa_pod* value) {
    // Of the formats offered, the first tells (a stream that offers several
    // layouts is known by the one it negotiates).
    if (param != SPA_PARAM_Format && (param != SPA_PARAM_EnumFormat || index != 0)) return;
    // A param without raw audio positions is ignored.
    std::optional<std::vector<std::string>> positions = RawAudioPositions(value);
    if (!positions) return;
    graph_.SetNodeFormat(id,
                         param == SPA_PARAM_Format ? PlaybackGraph::FormatParam::kNegotiated
                                                   : PlaybackGraph::FormatParam::kOffered,
                         std::move(*positions));
}

void GraphWatcher::OnNodeInfo(uint32_t id, const pw_node_info& info) {
    // State goes to the graph even when no properties changed; running means the graph pulls sound
    // from the node now.
    if ((info.change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) {
        graph_.SetNodeRunning(id, info.state == PW_NODE_STATE_RUNNING);
    }
    // Without changed properties, nothing more in this info is new.
    if ((info.change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
    const spa_dict* props = info.props;
    NodeDescription description;
    description.linkGroup = StringProperty(props, PW_KEY_NODE_LINK_GROUP);
    description.capturesSinkMonitor =
        PropertyEquals(LookupProperty(props, PW_KEY_STREAM_CAPTURE_SINK), "true");
    description.fromPulseBridge = FromPulseBridge(props);
    description.claimedPid = ParsePidProperty(LookupProperty(props, PW_KEY_APP_PROCESS_ID));
    description.claimedBinary = StringProperty(props, PW_KEY_APP_PROCESS_BINARY);
    description.flatpakAppId = StringProperty(props, kFlatpakAppIdKey);
    description.application = StringProperty(props, PW_KEY_APP_NAME);
    description.mediaName = StringProperty(props, PW_KEY_MEDIA_NAME);
    // Set when either target property names a sink.
    description.targetsOwnSink = NamesTarget(LookupProperty(props, PW_KEY_TARGET_OBJECT)) ||
                                 NamesTarget(LookupProperty(props, PW_KEY_NODE_TARGET));
    // 0 when no forced quantum is set or it does not parse.
    description.forcedPeriod =
        ParseNumberProperty(LookupProperty(props, PW_KEY_NODE_FORCE_QUANTUM)).value_or(0);
    // Its first info carries its properties and state together: that is
    // all that is wanted of a node that is no playback stream. Held longer,
    // nodes send their info again at every change of state, also while the
    // graph changes its period: work for the loop that also writes the
    // capture out, which then falls behind just when the period changes.
    // The library holds the proxy while its event runs.
    const auto bound = nodes_.find(id);
    if (bound != nodes_.end() && !bound->second->followsFormats) nodes_.erase(bound);
    graph_.DescribeNode(id, description);
}
