/*
 * Keeps the PipeWire registry's clients, nodes, ports and links in maps keyed by global id, and
 * after each event calls Update to decide every playback stream again. Update reports to the
 * observer only what changed: a stream decision that differs from the node's stored one, and an
 * output port whose channel list differs from reportedPorts_. Move state (moving,
 * targetInMetadata, heldBy) is set by target and default-sink changes and by removed sink links.
 * It is cleared when a link into a sink arrives or EndMove is called, and while set it hides a
 * stream's port channels.
 */
#include "linux/pipewire/playback_graph.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kPlaybackClass = "Stream/Output/Audio";
constexpr std::string_view kCaptureClass = "Stream/Input/Audio";
constexpr std::string_view kSinkClass = "Audio/Sink";
constexpr std::string_view kSourceClassPrefix = "Audio/Source";

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

PlaybackGraph::PlaybackGraph(GraphObserver& observer, PidClaimResolver resolveClaim)
    : observer_(observer), resolveClaim_(std::move(resolveClaim)) {}

void PlaybackGraph::AddClient(uint32_t id, const ClientGlobal& client) {
    // Re-adding an id replaces the client and drops its description, so a reused id waits for a
    // new DescribeClient.
    clients_[id] = Client{client, std::nullopt};
    Update();
}

void PlaybackGraph::DescribeClient(uint32_t id, const ClientDescription& description) {
    const auto client = clients_.find(id);
    if (client == clients_.end()) return;
    client->second.description = description;
    Update();
}

void PlaybackGraph::AddNode(uint32_t id, const NodeGlobal& node) {
    Node added;
    added.global = node;
    // Replacing the whole Node resets its decision, move state, held set and format positions, so
    // nothing carries over to a reused id.
    nodes_[id] = std::move(added);
    Update();
}

void PlaybackGraph::DescribeNode(uint32_t id, const NodeDescription& description) {
    const auto node = nodes_.find(id);
    if (node == nodes_.end()) return;
    node->second.description = description;
    Update();
}

// No Update here: running is read only by DecidedStreams, never by decisions or port reports.
void PlaybackGraph::SetNodeRunning(uint32_t id, bool running) {
    const auto node = nodes_.find(id);
    if (node != nodes_.end()) node->second.running = running;
}

void PlaybackGraph::SetNodeFormat(uint32_t id, FormatParam param,
                                  std::vector<std::string> positions) {
    const auto node = nodes_.find(id);
    if (node == nodes_.end()) return;
    (param == FormatParam::kOffered ? node->second.offeredPositions
                                    : node->second.negotiatedPositions) = std::move(positions);
    Update();
}

bool PlaybackGraph::SetStreamTarget(uint32_t id, std::optional<uint32_t> target) {
    const auto node = nodes_.find(id);
    // Unknown nodes and non-streams return false and leave every flag untouched.
    if (node == nodes_.end() || !IsPlaybackStream(id, node->second)) return false;
    // Example: stream 40 with a link 40→55 and target 55 gives there=true. The flag below is still
    // set, but no move starts.
    const bool there =
        target && std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
            return entry.second.outputNode == id && entry.second.inputNode == *target;
        });
    // Recorded even when already there, so SetDefaultSink stops moving this stream with the
    // default.
    node->second.targetInMetadata = target.has_value();
    if (there) return false;
    // moving makes OnItsWay true, so Update reports the stream's ports with no channels until a
    // link into a sink clears it.
    node->second.moving = true;
    Update();
    return true;
}

std::vector<uint32_t> PlaybackGraph::SetDefaultSink(const std::string& name) {
    // The first default ever set, or the same name again, counts as no change and moves nothing.
    const bool changed = defaultSink_ && *defaultSink_ != name;
    defaultSink_ = name;
    std::vector<uint32_t> moved;
    if (!changed) return moved;
    for (auto& [id, node] : nodes_) {
        // Skips streams already moving, pinned by metadata or a target property, or not yet
        // described.
        if (!IsPlaybackStream(id, node) || node.moving || node.targetInMetadata ||
            !node.description || node.description->targetsOwnSink) {
            continue;
        }
        // Example: a stream linked only to sink A when the default becomes B gives elsewhere=true
        // and there=false, so it moves. With no sink link, or already linked to B, it is skipped.
        bool elsewhere = false, there = false;
        for (const auto& [linkId, link] : links_) {
            if (link.outputNode != id || MediaClassOf(link.inputNode) != kSinkClass) continue;
            const auto sink = nodes_.find(link.inputNode);
            (sink != nodes_.end() && sink->second.global.name == name ? there : elsewhere) = true;
        }
        if (!elsewhere || there) continue;
        node.moving = true;
        moved.push_back(id);
    }
    // Update runs only when a move began, since only moving changes what it reports.
    if (!moved.empty()) Update();
    return moved;
}

void PlaybackGraph::EndMove(uint32_t id) {
    const auto node = nodes_.find(id);
    // Ending a move that was never started does nothing and avoids a needless Update.
    if (node == nodes_.end() || !node->second.moving) return;
    node->second.moving = false;
    Update();
}

void PlaybackGraph::AddPort(uint32_t id, const PortGlobal& port) {
    ports_[id] = port;
    const auto node = nodes_.find(port.node);
    // An output port that appears while the stream is held marks its ports as replaced, which
    // AddLink checks on return.
    if (port.output && node != nodes_.end() && !node->second.heldBy.empty())
        node->second.portsReplacedWhileHeld = true;
    // Reported at once for any node kind, before Update runs.
    if (!port.output && !port.channel.empty()) observer_.OnInputPort(id, port.node, port.channel);
    Update();
}

void PlaybackGraph::AddLink(uint32_t id, const LinkGlobal& link) {
    links_[id] = link;
    // Stored first, so MediaClassOf and the FeedsSink calls made in Update see the new link.
    const bool intoSink = MediaClassOf(link.inputNode) == kSinkClass;
    // A moved stream that plays into a sink again has its new ports.
    const auto output = nodes_.find(link.outputNode);
    // Applies to any node linking into a sink. Landing ends a move and marks the node as having
    // played into a sink.
    if (output != nodes_.end() && intoSink) {
        Node& stream = output->second;
        stream.moving = false;
        stream.playedIntoSink = true;
        // The held set is emptied on every return. The observer hears of it only when ports were
        // replaced meanwhile, and exchange resets that flag for the next hold.
        const std::set<uint32_t> heldBy = std::exchange(stream.heldBy, {});
        if (!heldBy.empty() && std::exchange(stream.portsReplacedWhileHeld, false))
            observer_.OnHeldStreamReturned(link.outputNode, heldBy);
    }
    // OnHeldStreamReturned came before this Update, so the observer learns of the return before
    // the new ports are reported.
    Update();
    if (intoSink) observer_.OnSinksChanged(link.outputNode);
}

void PlaybackGraph::Remove(uint32_t id) {
    // Looked up before erasing so the unlinked stream is still known.
    const auto link = links_.find(id);
    const std::optional<uint32_t> unlinked =
        link != links_.end() && MediaClassOf(link->second.inputNode) == kSinkClass
            ? std::optional<uint32_t>(link->second.outputNode)
            : std::nullopt;
    // An id may name any kind of global, so it is erased from every map.
    clients_.erase(id);
    nodes_.erase(id);
    ports_.erase(id);
    links_.erase(id);
    // Runs after the link is erased, so FeedsSink sees only the links that remain.
    if (unlinked) NoteHeldStream(*unlinked);
    reportedPorts_.erase(id);
    // Ids are reused: a node's ports must not outlive it and join a newcomer.
    for (auto port = ports_.begin(); port != ports_.end();) {
        if (port->second.node == id) {
            reportedPorts_.erase(port->first);
            port = ports_.erase(port);
        } else {
            ++port;
        }
    }
    // The observer hears of the removal before Update reports what followed from it.
    observer_.OnRemoved(id);
    Update();
    if (unlinked) observer_.OnSinksChanged(*unlinked);
}

std::vector<PlaybackGraph::Listed> PlaybackGraph::DecidedStreams() const {
    std::vector<Listed> streams;
    for (const auto& [id, node] : nodes_) {
        if (!node.decided) continue;
        // Streams never described list empty application and media names; nodes_ is ordered, so
        // the list is in ascending id order.
        Listed listed{*node.decided, node.running, "", ""};
        if (node.description) {
            listed.application = node.description->application;
            listed.mediaName = node.description->mediaName;
        }
        streams.push_back(std::move(listed));
    }
    return streams;
}

const std::string& PlaybackGraph::MediaClassOf(uint32_t node) const {
    // A static empty string keeps the returned reference valid for unknown nodes, which then match
    // no class.
    static const std::string kNone;
    const auto found = nodes_.find(node);
    return found != nodes_.end() ? found->second.global.mediaClass : kNone;
}

bool PlaybackGraph::FeedsSink(uint32_t node) const {
    // Linear scan over every link on each call.
    return std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
        return entry.second.outputNode == node &&
               MediaClassOf(entry.second.inputNode) == kSinkClass;
    });
}

bool PlaybackGraph::IsPlaybackStream(uint32_t id, const Node& node) const {
    if (node.global.mediaClass == kPlaybackClass) return true;
    // A JACK client: no media class, output ports linked to a sink.
    return node.global.mediaClass.empty() && node.global.clientId && FeedsSink(id);
}

std::optional<bool> PlaybackGraph::CaptureSideReplays(uint32_t id, const Node& node) const {
    // Nothing until the node is described. The flag answers at once; otherwise the node's input
    // links decide.
    if (!node.description) return std::nullopt;
    if (node.description->capturesSinkMonitor) return true;
    bool fed = false;
    for (const auto& [linkId, link] : links_) {
        if (link.inputNode != id) continue;
        fed = true;
        // A source is someone's own sound; anything else (a sink's monitor,
        // another stream) is sound that was played already.
        if (!StartsWith(MediaClassOf(link.outputNode), kSourceClassPrefix)) return true;
    }
    // Unfed capture is still unknown; fed only from sources gives false.
    if (!fed) return std::nullopt;
    return false;
}

std::optional<bool> PlaybackGraph::ReplaysOthers(uint32_t id, const Node& node) const {
    // Callers must have checked description; Decide does so.
    const std::string& group = node.description->linkGroup;
    if (group.empty()) return false;
    bool othersKnown = false;
    bool captureUnknown = false;
    for (const auto& [otherId, other] : nodes_) {
        // Any other described member, whatever its class, makes othersKnown true, but only sinks
        // and capture streams are examined further.
        if (otherId == id || !other.description || other.description->linkGroup != group) continue;
        othersKnown = true;
        const std::string& mediaClass = other.global.mediaClass;
        if (mediaClass == kSinkClass) return true;
        if (mediaClass != kCaptureClass) continue;
        const std::optional<bool> replays = CaptureSideReplays(otherId, other);
        if (replays == true) return true;
        if (!replays) captureUnknown = true;
    }
    // Alone in its group so far, or its capture side not fed yet: wait.
    if (!othersKnown || captureUnknown) return std::nullopt;
    return false;
}

// An empty outer optional means the owner cannot be judged yet. The inner value is whatever
// StreamOwnerPid gives from the gathered facts.
std::optional<std::optional<uint32_t>> PlaybackGraph::Owner(const Node& node) const {
    StreamOwnerFacts facts;
    const NodeDescription& own = *node.description;
    facts.fromPulseBridge = own.fromPulseBridge;
    facts.claimedPid = own.claimedPid;
    facts.claimedBinary = own.claimedBinary;
    facts.flatpakAppId = own.flatpakAppId;
    const auto client =
        node.global.clientId ? clients_.find(*node.global.clientId) : clients_.end();
    if (client != clients_.end()) {
        facts.clientSocketPid = client->second.global.socketPid;
        facts.socketPidRunsPipeWire = client->second.global.socketPidRunsPipeWire;
        if (facts.socketPidRunsPipeWire) {
            // What the bridge's client says of its player comes first.
            if (!client->second.description) return std::nullopt;
            const ClientDescription& described = *client->second.description;
            facts.fromPulseBridge = facts.fromPulseBridge || described.fromPulseBridge;
            // The client's claimed pid replaces the node's only when present, and its binary goes
            // with it so the two stay paired.
            if (described.claimedPid) {
                facts.claimedPid = described.claimedPid;
                facts.claimedBinary = described.claimedBinary;
            }
            if (!described.flatpakAppId.empty()) facts.flatpakAppId = described.flatpakAppId;
        }
    }
    return StreamOwnerPid(facts, resolveClaim_);
}

std::optional<StreamDecision> PlaybackGraph::Decide(uint32_t id, const Node& node) const {
    if (!node.description) return std::nullopt;
    const std::optional<bool> replays = ReplaysOthers(id, node);
    if (!replays) return std::nullopt;
    std::optional<uint32_t> owner;
    if (node.decided) {
        // Once decided, only replaysOthers can change in a new decision.
        owner = node.decided->owner;  // what a process says of itself does not change
    } else {
        const std::optional<std::optional<uint32_t>> found = Owner(node);
        if (!found) return std::nullopt;
        owner = *found;
    }
    // The owner lookup runs only after replaysOthers is known, so an unknown link group defers it.
    return StreamDecision{id, owner, *replays};
}

void PlaybackGraph::NoteHeldStream(uint32_t stream) {
    const auto node = nodes_.find(stream);
    // Only Stream/Output/Audio nodes are held, and only when no link into a sink remains.
    if (node == nodes_.end() || node->second.global.mediaClass != kPlaybackClass ||
        FeedsSink(stream)) {
        return;
    }
    for (const auto& [linkId, link] : links_) {
        // Adds to any nodes already in the set; a stream with no remaining links is held by none,
        // which AddLink treats as nothing to report.
        if (link.outputNode == stream) node->second.heldBy.insert(link.inputNode);
    }
    node->second.portsReplacedWhileHeld = false;
}

bool PlaybackGraph::OnItsWay(uint32_t id, const Node& node) const {
    // Example: a stream that played into a sink and has lost its sink link is on its way. One that
    // never played is on its way only while linksStartStreams_ is set.
    return node.moving || (node.playedIntoSink ? !FeedsSink(id) : linksStartStreams_);
}

bool PlaybackGraph::PlaysIntoSink(uint32_t id) const {
    const auto node = nodes_.find(id);
    return node != nodes_.end() && FeedsSink(id) && !OnItsWay(id, node->second);
}

void PlaybackGraph::SetClockRate(uint32_t rate) {
    // The clock setters skip Update: no decision or port report reads clock_.
    clock_.rate = rate;
}

void PlaybackGraph::SetLongestPeriod(uint32_t frames) {
    clock_.longestPeriod = frames;
}

std::optional<uint32_t> PlaybackGraph::ForcedPeriodOfJoin(const std::set<uint32_t>& streams) const {
    std::set<uint32_t> sinks;
    for (const auto& [id, link] : links_) {
        if (streams.count(link.outputNode) != 0 && MediaClassOf(link.inputNode) == kSinkClass)
            sinks.insert(link.inputNode);
    }
    // One sink means no join, so no forced period.
    if (sinks.size() < 2) return std::nullopt;
    std::optional<uint32_t> shortest;
    const auto consider = [&](uint32_t id) {
        const auto node = nodes_.find(id);
        if (node == nodes_.end() || !node->second.description) return;
        const uint32_t forced = node->second.description->forcedPeriod;
        // Example: sinks forcing 256 and 0 with a stream forcing 1024 give 256; zero means no
        // period is forced.
        if (forced != 0 && (!shortest || forced < *shortest)) shortest = forced;
    };
    for (const uint32_t sink : sinks)
        consider(sink);
    for (const uint32_t stream : streams)
        consider(stream);
    return shortest;
}

void PlaybackGraph::SetLinksStartStreams(bool start) {
    linksStartStreams_ = start;
    // Update is needed because linksStartStreams_ changes OnItsWay, and so the channels ports
    // report.
    Update();
}

bool PlaybackGraph::CarriesOnlyCopies(uint32_t node, const std::string& channel) const {
    const auto found = nodes_.find(node);
    if (found == nodes_.end()) return false;
    const std::vector<std::string>& own = found->second.negotiatedPositions.empty()
                                              ? found->second.offeredPositions
                                              : found->second.negotiatedPositions;
    // Example: own positions [FL, FR] and ports FL, FR, RL, RR. RL carries copies once FL and FR
    // ports both exist; until then it is reported with RL.
    if (own.empty() || std::find(own.begin(), own.end(), channel) != own.end()) return false;
    // Copies only when every channel of its own has a port of its own.
    return std::all_of(own.begin(), own.end(), [&](const std::string& position) {
        return std::any_of(ports_.begin(), ports_.end(), [&](const auto& entry) {
            const PortGlobal& port = entry.second;
            return port.node == node && port.output && !port.monitor && port.channel == position;
        });
    });
}

StreamPort PlaybackGraph::PortReport(uint32_t port, const PortGlobal& global) const {
    StreamPort report{port, global.node, {}};
    const auto node = nodes_.find(global.node);
    // Ports of a stream on its way report no channels.
    if (node != nodes_.end() && OnItsWay(global.node, node->second)) return report;
    if (!global.channel.empty()) {
        if (!CarriesOnlyCopies(global.node, global.channel))
            report.channels.push_back(global.channel);
        return report;
    }
    // A port with no channel takes the channels of the sink input ports it links to, deduplicated,
    // in link-id order.
    for (const auto& [linkId, link] : links_) {
        if (link.outputPort != port || MediaClassOf(link.inputNode) != kSinkClass) continue;
        const auto input = ports_.find(link.inputPort);
        if (input == ports_.end() || input->second.channel.empty()) continue;
        if (std::find(report.channels.begin(), report.channels.end(), input->second.channel) ==
            report.channels.end()) {
            report.channels.push_back(input->second.channel);
        }
    }
    return report;
}

void PlaybackGraph::Update() {
    for (auto& [id, node] : nodes_) {
        // The first pass decides streams. Undecidable or unchanged decisions are skipped, so an
        // earlier decision stays as it was.
        if (!IsPlaybackStream(id, node)) continue;
        const std::optional<StreamDecision> decision = Decide(id, node);
        if (!decision || decision == node.decided) continue;
        node.decided = decision;
        observer_.OnStreamDecided(*decision);
    }
    for (const auto& [id, port] : ports_) {
        // Monitor ports and input ports are never reported.
        if (!port.output || port.monitor) continue;
        const auto node = nodes_.find(port.node);
        if (node == nodes_.end() || !IsPlaybackStream(port.node, node->second)) continue;
        StreamPort report = PortReport(id, port);
        const auto reported = reportedPorts_.find(id);
        // A port that carries nothing is reported only when it did before.
        if (reported == reportedPorts_.end() ? report.channels.empty()
                                             : reported->second == report) {
            continue;
        }
        reportedPorts_[id] = report;
        observer_.OnStreamPort(report);
    }
}
