// Each playback stream decided once, from tables of graph events: whose it
// is, whether it re-plays others (virtual sinks, filter chains, loopbacks),
// JACK clients that feed a sink, and the channels their ports carry.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "linux/pipewire/playback_graph.h"

namespace {

// Tests feed a PlaybackGraph hand-made registry events (clients, nodes, ports, links, removals,
// stream targets and default sinks) and check what it reports. Recorder, the observer, appends
// every callback's arguments to public vectors in arrival order. Each test or case builds a fresh
// graph with ResolveOnHost as its pid resolver, seeds it with Desktop, applies its own events,
// then compares the recorded vectors or the graph's answers from PlaysIntoSink, ForcedPeriodOfJoin
// and DecidedStreams with expected tables. The vectors are compared whole, so one report too many,
// too few or out of order fails a test. These constants are the pids the clients report, kept
// apart from the object ids below.
constexpr uint32_t kPlayer = 4000, kBridgePid = 300, kLoopbackPid = 4100, kJackPid = 5000;
// A sandboxed player says 3; the host knows it as kSandboxedOnHost.
constexpr uint32_t kSandboxedClaim = 3, kSandboxedOnHost = 6003;

// Clients, nodes and ports by id.
constexpr uint32_t kPlayerClient = 10, kBridgeClient = 11, kLoopbackClient = 12, kJackClient = 13;
// The sink's monitor port is an output port with the monitor flag set; loopback cases link from it
// to show a capture fed by a sink.
constexpr uint32_t kSink = 30, kSinkFL = 31, kSinkFR = 32, kSinkMonitorFL = 33;
constexpr uint32_t kSource = 35, kSourceFL = 36;
// kStreamMonitor is a stream monitor port: the tests expect it never to be reported as a stream
// port.
constexpr uint32_t kStream = 40, kStreamFL = 41, kStreamFR = 42, kStreamMonitor = 43;
// A loopback's two nodes: kLoopOut is the playback side whose decision is checked, kLoopSide the
// sink or capture side in the same link group.
constexpr uint32_t kLoopOut = 50, kLoopSide = 51;
constexpr uint32_t kJack = 60, kJackOut1 = 61, kJackOut2 = 62;

// Records every observer callback, in call order, so that the tests can compare whole sequences of
// reports.
class Recorder : public GraphObserver {
public:
    // The decisions are copied in as they arrive; a stream decided again, as after a relink,
    // appears twice.
    void OnStreamDecided(const StreamDecision& decision) override { decisions.push_back(decision); }
    void OnStreamPort(const StreamPort& port) override { ports.push_back(port); }
    void OnInputPort(uint32_t port, uint32_t node, const std::string& channel) override {
        inputs.push_back(std::to_string(port) + "@" + std::to_string(node) + ":" + channel);
    }
    void OnRemoved(uint32_t id) override { removed.push_back(id); }
    // portsReportedBefore is ports.size() at the moment of the call, so a test can tell whether
    // this call came before or after a given port report.
    void OnHeldStreamReturned(uint32_t stream, const std::set<uint32_t>& heldBy) override {
        held.push_back(HeldReturn{stream, heldBy, ports.size()});
    }
    void OnSinksChanged(uint32_t node) override { sinksChanged.push_back(node); }

    struct HeldReturn {
        uint32_t stream;
        std::set<uint32_t> heldBy;
        size_t portsReportedBefore;

        // Needed by EXPECT_EQ on vectors of HeldReturn; all three fields must match, the port
        // count included.
        bool operator==(const HeldReturn& other) const {
            return stream == other.stream && heldBy == other.heldBy &&
                   portsReportedBefore == other.portsReportedBefore;
        }
    };

    std::vector<HeldReturn> held;
    std::vector<StreamDecision> decisions;
    std::vector<StreamPort> ports;
    std::vector<std::string> inputs;
    std::vector<uint32_t> removed;
    std::vector<uint32_t> sinksChanged;
};

// Used by gtest to print a HeldReturn in failure messages instead of raw bytes.
void PrintTo(const Recorder::HeldReturn& held, std::ostream* out) {
    *out << "stream " << held.stream << " held by";
    for (uint32_t node : held.heldBy)
        *out << " " << node;
    *out << " after " << held.portsReportedBefore << " port reports";
}

std::optional<uint32_t> ResolveOnHost(const PidClaim& claim) {
    if (claim.pid == kSandboxedClaim) {
        return claim.binary == "paplay" ? std::optional<uint32_t>(kSandboxedOnHost) : std::nullopt;
    }
    return claim.pid;
}

// Builds a description in a link group; an empty group name is used by one case to show a
// group-less stream.
NodeDescription InGroup(const std::string& group, bool capturesSink = false) {
    NodeDescription description;
    description.linkGroup = group;
    description.capturesSinkMonitor = capturesSink;
    return description;
}

// output true makes an output port; monitor marks monitor ports, which are never reported as
// stream ports.
PortGlobal Port(uint32_t node, bool output, const std::string& channel, bool monitor = false) {
    PortGlobal port;
    port.node = node;
    port.output = output;
    port.channel = channel;
    port.monitor = monitor;
    return port;
}

// The default sink and a microphone, with the clients of every case.
void Desktop(PlaybackGraph& graph) {
    graph.AddClient(kPlayerClient, ClientGlobal{kPlayer, false});
    // Only the bridge client has the second field set, so only streams of this client take the
    // bridge path.
    graph.AddClient(kBridgeClient, ClientGlobal{kBridgePid, true});
    graph.AddClient(kLoopbackClient, ClientGlobal{kLoopbackPid, false});
    graph.AddClient(kJackClient, ClientGlobal{kJackPid, false});
    // The default sink is named "default", the name later passed to SetDefaultSink; it has no
    // client.
    graph.AddNode(kSink, NodeGlobal{"Audio/Sink", std::nullopt, "default"});
    graph.DescribeNode(kSink, NodeDescription{});
    // Two sink input ports with channels: these are the only inputs the channel test expects
    // OnInputPort to report.
    graph.AddPort(kSinkFL, Port(kSink, false, "FL"));
    graph.AddPort(kSinkFR, Port(kSink, false, "FR"));
    graph.AddPort(kSinkMonitorFL, Port(kSink, true, "FL", true));
    // A microphone: its output port lets a loopback's capture side be fed by a source instead of a
    // sink.
    graph.AddNode(kSource, NodeGlobal{"Audio/Source", std::nullopt, {}});
    graph.DescribeNode(kSource, NodeDescription{});
    graph.AddPort(kSourceFL, Port(kSource, true, "FL"));
}

// A loopback: its playback side, then its other side of the given class.
void Loopback(PlaybackGraph& graph, const std::string& otherClass, bool capturesSink = false) {
    // Both sides belong to the loopback client and share the group "loopback-1", which is what
    // ties them together.
    graph.AddNode(kLoopOut, NodeGlobal{"Stream/Output/Audio", kLoopbackClient, {}});
    graph.DescribeNode(kLoopOut, InGroup("loopback-1"));
    graph.AddNode(kLoopSide, NodeGlobal{otherClass, kLoopbackClient, {}});
    graph.DescribeNode(kLoopSide, InGroup("loopback-1", capturesSink));
}

// One decision case: a label for failure messages, the events applied after Desktop, and the exact
// decisions expected.
struct DecisionCase {
    const char* what;
    std::function<void(PlaybackGraph&)> events;
    // Every decision reported, in order.
    std::vector<StreamDecision> decisions;
};

TEST(PlaybackGraph, DecidesWhosePlaysAndWhoReplays) {
    const DecisionCase cases[] = {
        {"a native stream: its client's socket pid",
         [](PlaybackGraph& graph) {
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
             graph.DescribeNode(kStream, NodeDescription{});
         },
         {{kStream, kPlayer, false}}},
        {"a bridge stream waits for its client's word, then the host pid it stands for",
         [](PlaybackGraph& graph) {
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kBridgeClient, {}});
             NodeDescription node;
             // The node's own claim is not enough: the expected decision follows only once the
             // client's description with its claimed binary arrives.
             node.fromPulseBridge = true;
             node.claimedPid = kSandboxedClaim;
             graph.DescribeNode(kStream, node);
             ClientDescription client;
             client.fromPulseBridge = true;
             client.claimedPid = kSandboxedClaim;
             client.claimedBinary = "paplay";
             // After this, ResolveOnHost maps claim 3 with "paplay" to kSandboxedOnHost, the owner
             // expected.
             graph.DescribeClient(kBridgeClient, client);
         },
         {{kStream, kSandboxedOnHost, false}}},
        {"a claim that stands for no host process: no owner",
         [](PlaybackGraph& graph) {
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kBridgeClient, {}});
             // No claim on the node itself; the client's claim with binary "other" resolves to
             // nothing, so the stream is decided with no owner.
             graph.DescribeNode(kStream, NodeDescription{});
             ClientDescription client;
             client.fromPulseBridge = true;
             client.claimedPid = kSandboxedClaim;
             client.claimedBinary = "other";
             graph.DescribeClient(kBridgeClient, client);
         },
         {{kStream, std::nullopt, false}}},
        {"a stream is not decided before its own properties arrive",
         [](PlaybackGraph& graph) {
             // Without DescribeNode the stream stays undecided, so nothing at all is reported.
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
         },
         {}},
        {"virtual sink: its playback side re-plays",
         [](PlaybackGraph& graph) { Loopback(graph, "Audio/Sink"); },
         {{kLoopOut, kLoopbackPid, true}}},
        {"filter chain whose sink side comes first",
         [](PlaybackGraph& graph) {
             // The sink side arrives and is described before the playback side; the decision still
             // comes out the same.
             graph.AddNode(kLoopSide, NodeGlobal{"Audio/Sink", kLoopbackClient, {}});
             graph.DescribeNode(kLoopSide, InGroup("loopback-1"));
             graph.AddNode(kLoopOut, NodeGlobal{"Stream/Output/Audio", kLoopbackClient, {}});
             graph.DescribeNode(kLoopOut, InGroup("loopback-1"));
         },
         {{kLoopOut, kLoopbackPid, true}}},
        {"a group member of another group does not count",
         [](PlaybackGraph& graph) {
             graph.AddNode(kLoopOut, NodeGlobal{"Stream/Output/Audio", kLoopbackClient, {}});
             graph.DescribeNode(kLoopOut, InGroup("loopback-1"));
             graph.AddNode(kLoopSide, NodeGlobal{"Audio/Sink", kLoopbackClient, {}});
             // The groups differ, so the playback side has no partner and is not decided at all.
             graph.DescribeNode(kLoopSide, InGroup("loopback-2"));
         },
         {}},
        {"loopback from a sink's monitor re-plays, once its capture side is fed",
         [](PlaybackGraph& graph) {
             // A loopback whose capture side is not asking for a sink monitor: undecided until its
             // input is known.
             Loopback(graph, "Stream/Input/Audio");
             // Port 80 is never added; the link's source, the sink's monitor port, is what makes
             // the loopback a re-player.
             graph.AddLink(70, LinkGlobal{kSink, kSinkMonitorFL, kLoopSide, 80});
         },
         {{kLoopOut, kLoopbackPid, true}}},
        {"loopback that asks for a sink's monitor re-plays at once",
         [](PlaybackGraph& graph) { Loopback(graph, "Stream/Input/Audio", true); },
         {{kLoopOut, kLoopbackPid, true}}},
        {"loopback fed by another stream re-plays",
         [](PlaybackGraph& graph) {
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
             graph.DescribeNode(kStream, NodeDescription{});
             Loopback(graph, "Stream/Input/Audio");
             // The stream is decided first as a plain stream; the loopback follows once this link
             // feeds its capture side.
             graph.AddLink(70, LinkGlobal{kStream, kStreamFL, kLoopSide, 80});
         },
         {{kStream, kPlayer, false}, {kLoopOut, kLoopbackPid, true}}},
        {"loopback from a microphone is its owner's own sound",
         [](PlaybackGraph& graph) {
             Loopback(graph, "Stream/Input/Audio");
             // Fed by a source, not a sink or a stream, the loopback is decided as playing its
             // owner's own sound (false).
             graph.AddLink(70, LinkGlobal{kSource, kSourceFL, kLoopSide, 80});
         },
         {{kLoopOut, kLoopbackPid, false}}},
        {"loopback moved from the microphone to a sink's monitor: decided again",
         [](PlaybackGraph& graph) {
             Loopback(graph, "Stream/Input/Audio");
             graph.AddLink(70, LinkGlobal{kSource, kSourceFL, kLoopSide, 80});
             // Dropping the microphone link and feeding it from a sink monitor reports a second
             // decision for the same node.
             graph.Remove(70);
             graph.AddLink(71, LinkGlobal{kSink, kSinkMonitorFL, kLoopSide, 80});
         },
         {{kLoopOut, kLoopbackPid, false}, {kLoopOut, kLoopbackPid, true}}},
        {"a virtual stream in no group is a stream like any other",
         [](PlaybackGraph& graph) {
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
             // An empty group name counts as no group: no partner is waited for.
             graph.DescribeNode(kStream, InGroup(""));
         },
         {{kStream, kPlayer, false}}},
        {"a JACK client is a stream once it feeds a sink",
         [](PlaybackGraph& graph) {
             // An empty media class: the JACK node is no stream until one of its ports links into
             // a sink's input port.
             graph.AddNode(kJack, NodeGlobal{"", kJackClient, {}});
             graph.DescribeNode(kJack, NodeDescription{});
             graph.AddPort(kJackOut1, Port(kJack, true, ""));
             graph.AddLink(70, LinkGlobal{kJack, kJackOut1, kSink, kSinkFL});
         },
         {{kJack, kJackPid, false}}},
        {"a JACK client that feeds only another client is no stream",
         [](PlaybackGraph& graph) {
             graph.AddNode(kJack, NodeGlobal{"", kJackClient, {}});
             graph.DescribeNode(kJack, NodeDescription{});
             graph.AddPort(kJackOut1, Port(kJack, true, ""));
             // kLoopSide was never added in this case, so the link leads to no sink and no
             // decision follows.
             graph.AddLink(70, LinkGlobal{kJack, kJackOut1, kLoopSide, 80});
         },
         {}},
        {"a node's id reused by a newcomer is decided afresh",
         [](PlaybackGraph& graph) {
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
             graph.DescribeNode(kStream, NodeDescription{});
             // Removing the node forgets its decision, so the reused id is decided again for the
             // new client.
             graph.Remove(kStream);
             graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kJackClient, {}});
             graph.DescribeNode(kStream, NodeDescription{});
         },
         {{kStream, kPlayer, false}, {kStream, kJackPid, false}}},
    };
    // A fresh recorder and graph per case, so no decision carries over between cases.
    for (const DecisionCase& c : cases) {
        Recorder recorder;
        PlaybackGraph graph(recorder, &ResolveOnHost);
        Desktop(graph);
        c.events(graph);
        EXPECT_EQ(recorder.decisions, c.decisions) << c.what;
    }
}

TEST(PlaybackGraph, StreamPortsCarryTheirChannels) {
    Recorder recorder;
    PlaybackGraph graph(recorder, &ResolveOnHost);
    Desktop(graph);
    // The stream is never described, yet its ports are reported: port reports do not wait for a
    // decision.
    graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
    graph.AddPort(kStreamFL, Port(kStream, true, "FL"));
    graph.AddPort(kStreamMonitor, Port(kStream, true, "FL", true));
    graph.AddPort(kStreamFR, Port(kStream, true, "FR"));
    // A JACK client's ports carry the channels of the sink ports they feed.
    graph.AddNode(kJack, NodeGlobal{"", kJackClient, {}});
    graph.AddPort(kJackOut1, Port(kJack, true, ""));
    graph.AddPort(kJackOut2, Port(kJack, true, ""));
    graph.AddLink(70, LinkGlobal{kJack, kJackOut1, kSink, kSinkFL});
    // The second sink link adds FR, so kJackOut1 is reported again, now with {"FL", "FR"}.
    graph.AddLink(71, LinkGlobal{kJack, kJackOut1, kSink, kSinkFR});
    // A duplicate of link 71 adds no channel, and the expected table shows no further report for
    // it.
    graph.AddLink(72, LinkGlobal{kJack, kJackOut1, kSink, kSinkFR});
    const std::vector<StreamPort> expected = {
        {kStreamFL, kStream, {"FL"}},
        {kStreamFR, kStream, {"FR"}},
        {kJackOut1, kJack, {"FL"}},
        {kJackOut1, kJack, {"FL", "FR"}},
    };
    EXPECT_EQ(recorder.ports, expected);
    // Every input port with a channel, the sink's among them.
    EXPECT_EQ(recorder.inputs, (std::vector<std::string>{"31@30:FL", "32@30:FR"}));

    // A node that goes takes its ports along: the same port id on a new
    // node is reported again.
    graph.Remove(kStream);
    graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
    graph.AddPort(kStreamFL, Port(kStream, true, "FL"));
    EXPECT_EQ(recorder.ports.back(), (StreamPort{kStreamFL, kStream, {"FL"}}));
    EXPECT_EQ(recorder.ports.size(), expected.size() + 1);
    // Only the node id is reported removed; the ports that went with it bring no OnRemoved of
    // their own.
    EXPECT_EQ(recorder.removed, std::vector<uint32_t>{kStream});
}

// The channels each port of a stream was last reported to carry, after the
// stream's format and its ports (in this order of arrival) are known.
std::map<std::string, std::vector<std::string>> CarriedChannels(
    const std::vector<std::string>& offered, const std::vector<std::string>& negotiated,
    const std::vector<std::string>& ports, bool formatFirst = true) {
    Recorder recorder;
    PlaybackGraph graph(recorder, &ResolveOnHost);
    Desktop(graph);
    graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
    // An empty list skips that kind of format, so {} for both means a stream whose format names no
    // positions.
    const auto format = [&] {
        if (!offered.empty())
            graph.SetNodeFormat(kStream, PlaybackGraph::FormatParam::kOffered, offered);
        if (!negotiated.empty())
            graph.SetNodeFormat(kStream, PlaybackGraph::FormatParam::kNegotiated, negotiated);
    };
    if (formatFirst) format();
    for (size_t i = 0; i < ports.size(); ++i)
        graph.AddPort(100 + static_cast<uint32_t>(i), Port(kStream, true, ports[i]));
    // If the monitor port (id 200) were ever reported, ports.at(100) would throw, so this also
    // checks it never is.
    graph.AddPort(200, Port(kStream, true, "FL", true));  // a monitor port: never reported
    if (!formatFirst) format();
    std::map<std::string, std::vector<std::string>> carried;
    // A later report for the same port overwrites the earlier one, leaving each port's last
    // report.
    for (const StreamPort& report : recorder.ports)
        carried[ports.at(report.port - 100)] = report.channels;
    return carried;
}

TEST(PlaybackGraph, OnlyPortsOfTheStreamsOwnChannelsCarryItsSound) {
    using Carried = std::map<std::string, std::vector<std::string>>;
    const std::vector<std::string> stereo = {"FL", "FR"};
    const std::vector<std::string> surround51 = {"FL", "FR", "FC", "LFE", "RL", "RR"};
    const std::vector<std::string> surround71 = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    const Carried stereoCarried = {{"FL", {"FL"}}, {"FR", {"FR"}}};
    const Carried surroundCarried = {{"FL", {"FL"}},   {"FR", {"FR"}}, {"FC", {"FC"}},
                                     {"LFE", {"LFE"}}, {"RL", {"RL"}}, {"RR", {"RR"}}};
    // A stereo stream on a 5.1 sink: its centre and rear ports carry copies.
    EXPECT_EQ(CarriedChannels(stereo, {}, surround51), stereoCarried);
    // The same when the ports come first: the copies once reported carry
    // nothing from then on.
    EXPECT_EQ(
        CarriedChannels(stereo, {}, surround51, false),
        (Carried{{"FL", {"FL"}}, {"FR", {"FR"}}, {"FC", {}}, {"LFE", {}}, {"RL", {}}, {"RR", {}}}));
    // A port of a channel of its own that comes last: the others carry what
    // they carry until then.
    EXPECT_EQ(CarriedChannels(stereo, {}, {"FL", "FC", "FR"}),
              (Carried{{"FL", {"FL"}}, {"FC", {}}, {"FR", {"FR"}}}));
    // A 5.1 stream on a 7.1 sink: the side ports carry copies of the rears.
    EXPECT_EQ(CarriedChannels(surround51, {}, surround71), surroundCarried);
    // A 5.1 stream on a stereo sink, a stereo stream on a mono sink and a
    // mono stream on a stereo sink mix into the ports there are.
    EXPECT_EQ(CarriedChannels(surround51, {}, stereo), stereoCarried);
    // A stereo stream's sound on a single MONO port: that port carries MONO.
    EXPECT_EQ(CarriedChannels(stereo, {}, {"MONO"}), (Carried{{"MONO", {"MONO"}}}));
    // A mono stream on two ports: both are reported with their own channel.
    EXPECT_EQ(CarriedChannels({"MONO"}, {}, stereo), stereoCarried);
    // A stream whose format tells no positions: every port.
    EXPECT_EQ(CarriedChannels({}, {}, surround51), surroundCarried);
    // The negotiated format comes before the offered one.
    EXPECT_EQ(CarriedChannels(stereo, surround51, surround71), surroundCarried);
}

TEST(PlaybackGraph, AStreamOnItsWayToAnotherSinkCarriesNothing) {
    constexpr uint32_t kOtherSink = 34, kOtherSinkFL = 37;
    Recorder recorder;
    PlaybackGraph graph(recorder, &ResolveOnHost);
    Desktop(graph);
    graph.AddNode(kOtherSink, NodeGlobal{"Audio/Sink", std::nullopt, {}});
    graph.AddPort(kOtherSinkFL, Port(kOtherSink, false, "FL"));
    graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
    graph.DescribeNode(kStream, NodeDescription{});
    // A new stream's port carries its channel before it plays into a sink,
    // so that its first period is heard.
    graph.AddPort(kStreamFL, Port(kStream, true, "FL"));
    // The two reports this test expects for kStreamFL: its channel, or nothing.
    const StreamPort carries{kStreamFL, kStream, {"FL"}}, nothing{kStreamFL, kStream, {}};
    EXPECT_EQ(recorder.ports, std::vector<StreamPort>{carries});
    graph.AddLink(70, LinkGlobal{kStream, kStreamFL, kSink, kSinkFL});

    // A target it already plays into moves nothing; a metadata key for a
    // node that is no stream neither.
    EXPECT_FALSE(graph.SetStreamTarget(kStream, kSink));
    // kSink is no stream, so a target set for it moves nothing and returns false.
    EXPECT_FALSE(graph.SetStreamTarget(kSink, kOtherSink));
    EXPECT_EQ(recorder.ports.size(), 1u);

    // Another target: nothing from its ports until it plays into a sink
    // again, whatever happens between.
    EXPECT_TRUE(graph.PlaysIntoSink(kStream));
    // True: the stream is now on its way, so its port is reported carrying nothing, and
    // PlaysIntoSink turns false even though link 70 still exists.
    EXPECT_TRUE(graph.SetStreamTarget(kStream, kOtherSink));
    EXPECT_EQ(recorder.ports.back(), nothing);
    EXPECT_FALSE(graph.PlaysIntoSink(kStream));
    graph.Remove(70);
    // The new FR port is not reported at all while the move lasts: the last report is still
    // kStreamFL's nothing.
    graph.AddPort(kStreamFR, Port(kStream, true, "FR"));
    EXPECT_EQ(recorder.ports.back(), nothing);
    // Playing into a sink again ends the move: both ports are reported, kStreamFL first and then
    // kStreamFR.
    graph.AddLink(71, LinkGlobal{kStream, kStreamFL, kOtherSink, kOtherSinkFL});
    EXPECT_EQ(recorder.ports.size(), 4u);
    EXPECT_EQ(recorder.ports[2], carries);
    EXPECT_EQ(recorder.ports[3], (StreamPort{kStreamFR, kStream, {"FR"}}));

    // A target that is no node id (the default sink's "-1"), and a move
    // that nothing came of: it ends when the watcher says so.
    EXPECT_TRUE(graph.SetStreamTarget(kStream, std::nullopt));
    EXPECT_EQ(recorder.ports.size(), 6u);
    // Nothing relinked the stream, so EndMove ends the move by hand; the two reports that follow
    // restore the channels, kStreamFL's at index 6.
    graph.EndMove(kStream);
    EXPECT_EQ(recorder.ports.size(), 8u);
    EXPECT_EQ(recorder.ports[6], carries);

    // Its sink goes away: nothing, until the session manager links it to
    // another.
    graph.Remove(71);
    EXPECT_EQ(recorder.ports.size(), 10u);
    EXPECT_EQ(recorder.ports[8], nothing);
    // A new sink link restores both ports: two more reports, kStreamFL's carries first.
    graph.AddLink(72, LinkGlobal{kStream, kStreamFL, kSink, kSinkFL});
    EXPECT_EQ(recorder.ports.size(), 12u);
    EXPECT_EQ(recorder.ports[10], carries);
}

// A stream moved to a sink of another layout: the session manager unlinks
// it, replaces its ports and links the new ones. Whatever else was linked to
// it when its last sink link went held it through that.
TEST(PlaybackGraph, AStreamHeldThroughANewSetOfPortsIsToldWhenItPlaysIntoASinkAgain) {
    // kCapture stands for a node that takes the stream's sound alongside its sink; its two input
    // links (75, 76) are what can hold the stream.
    constexpr uint32_t kOtherSink = 34, kOtherSinkFL = 37, kCapture = 80, kCaptureFL = 81,
                       kCaptureFR = 82, kNewStreamFL = 44;
    struct Case {
        const char* what;
        std::function<void(PlaybackGraph&)> move;
        std::vector<Recorder::HeldReturn> held;
    };
    const Case cases[] = {
        {"held by the capture while its ports were replaced: told once, before its new port "
         "is reported",
         [](PlaybackGraph& graph) {
             // Link 71 still leads into the sink, so this removal changes nothing yet.
             graph.Remove(70);  // one sink link of two: it still plays into a sink
             graph.Remove(71);
             // The old port goes while the stream has no sink link, as a session manager replacing
             // ports would do.
             graph.Remove(kStreamFL);
             graph.AddPort(kNewStreamFL, Port(kStream, true, "FL"));
             graph.AddLink(73, LinkGlobal{kStream, kNewStreamFL, kOtherSink, kOtherSinkFL});
             // A second link from the new port to the other sink: the held return must still be
             // reported only once.
             graph.AddLink(74, LinkGlobal{kStream, kNewStreamFL, kOtherSink, kOtherSinkFL});
         },
         {{kStream, {kCapture}, 2}}},
        {"the capture's links went first: nothing held it",
         [](PlaybackGraph& graph) {
             // Both capture links are removed before the last sink link, so no holder is known
             // when the stream leaves its sink.
             graph.Remove(75);
             graph.Remove(76);
             graph.Remove(70);
             graph.Remove(71);
             graph.AddPort(kNewStreamFL, Port(kStream, true, "FL"));
             graph.AddLink(73, LinkGlobal{kStream, kNewStreamFL, kOtherSink, kOtherSinkFL});
         },
         {}},
        {"held, but moved to a sink of its layout: its ports stayed",
         [](PlaybackGraph& graph) {
             graph.Remove(70);
             graph.Remove(71);
             // The same port relinked to another sink: the ports were not replaced, so no held
             // return is expected.
             graph.AddLink(73, LinkGlobal{kStream, kStreamFL, kOtherSink, kOtherSinkFL});
         },
         {}},
        {"held while its sink went away, and its ports replaced on the way to another",
         [](PlaybackGraph& graph) {
             graph.Remove(71);
             graph.Remove(70);
             // The sink node itself goes after the links, and only one capture link (75) is
             // removed before the relink.
             graph.Remove(kSink);
             graph.AddPort(kNewStreamFL, Port(kStream, true, "FL"));
             graph.Remove(75);
             graph.AddLink(73, LinkGlobal{kStream, kNewStreamFL, kOtherSink, kOtherSinkFL});
         },
         {{kStream, {kCapture}, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        PlaybackGraph graph(recorder, &ResolveOnHost);
        Desktop(graph);
        graph.AddNode(kOtherSink, NodeGlobal{"Audio/Sink", std::nullopt, {}});
        graph.AddPort(kOtherSinkFL, Port(kOtherSink, false, "FL"));
        // A node with no media class and no client, only input ports.
        graph.AddNode(kCapture, NodeGlobal{"", std::nullopt, "harkwell"});
        graph.AddPort(kCaptureFL, Port(kCapture, false, "FL"));
        graph.AddPort(kCaptureFR, Port(kCapture, false, "FR"));
        graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
        graph.DescribeNode(kStream, NodeDescription{});
        graph.AddPort(kStreamFL, Port(kStream, true, "FL"));
        graph.AddLink(70, LinkGlobal{kStream, kStreamFL, kSink, kSinkFL});
        graph.AddLink(71, LinkGlobal{kStream, kStreamFL, kSink, kSinkFR});
        graph.AddLink(75, LinkGlobal{kStream, kStreamFL, kCapture, kCaptureFL});
        graph.AddLink(76, LinkGlobal{kStream, kStreamFL, kCapture, kCaptureFR});
        c.move(graph);
        EXPECT_EQ(recorder.held, c.held);
        // Every case ends with a sink link, so each stream plays into a sink again.
        EXPECT_TRUE(graph.PlaysIntoSink(kStream));
        // Its port carries its channel again once it plays into a sink.
        ASSERT_FALSE(recorder.ports.empty());
        EXPECT_EQ(recorder.ports.back().channels, std::vector<std::string>{"FL"});
    }
}

// Three sinks, the second and third forcing their periods, and streams on
// them (one of which forces a period of its own): the period a node linked
// to some of those streams joins their groups at.
TEST(PlaybackGraph, TellsThePeriodForcedWhereStreamsOfSeveralSinksAreJoined) {
    constexpr uint32_t kForcing512 = 34, kForcing512FL = 37, kForcing256 = 38, kForcing256FL = 39,
                       kOnDefault = 40, kOnDefaultFL = 41, kOn512 = 44, kOn512FL = 45, kOn256 = 46,
                       kOn256FL = 47, kForcing128OnDefault = 48, kForcing128FL = 49, kCapture = 80,
                       kCaptureFL = 81, kVirtual = 82, kVirtualFL = 83, kOnVirtual = 84,
                       kOnVirtualFL = 85;
    Recorder recorder;
    PlaybackGraph graph(recorder, &ResolveOnHost);
    Desktop(graph);
    // Adds a sink with one FL input port; forced 0 is used for the sink that forces no period, as
    // the cases expecting nullopt show.
    const auto sink = [&](uint32_t id, uint32_t port, uint32_t forced) {
        graph.AddNode(id, NodeGlobal{"Audio/Sink", std::nullopt, {}});
        NodeDescription description;
        description.forcedPeriod = forced;
        graph.DescribeNode(id, description);
        graph.AddPort(port, Port(id, false, "FL"));
    };
    sink(kForcing512, kForcing512FL, 512);
    sink(kForcing256, kForcing256FL, 256);
    sink(kVirtual, kVirtualFL, 0);
    graph.AddNode(kCapture, NodeGlobal{"", std::nullopt, "harkwell"});
    graph.AddPort(kCaptureFL, Port(kCapture, false, "FL"));
    // Link ids count up from 100, two per stream: kOnDefault gets 100 and 101, kOn512 102 and 103,
    // matching the removals below.
    uint32_t link = 100;
    // Each stream gets one FL port, one link into its sink and one into the capture, in that
    // order.
    const auto stream = [&](uint32_t id, uint32_t port, uint32_t sinkId, uint32_t sinkPort,
                            uint32_t forced) {
        graph.AddNode(id, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
        NodeDescription description;
        description.forcedPeriod = forced;
        graph.DescribeNode(id, description);
        graph.AddPort(port, Port(id, true, "FL"));
        graph.AddLink(link++, LinkGlobal{id, port, sinkId, sinkPort});
        graph.AddLink(link++, LinkGlobal{id, port, kCapture, kCaptureFL});
    };
    stream(kOnDefault, kOnDefaultFL, kSink, kSinkFL, 0);
    stream(kOn512, kOn512FL, kForcing512, kForcing512FL, 0);
    stream(kOn256, kOn256FL, kForcing256, kForcing256FL, 0);
    // Plays into the default sink, which Desktop described with no forced period, but forces 128
    // itself.
    stream(kForcing128OnDefault, kForcing128FL, kSink, kSinkFL, 128);
    stream(kOnVirtual, kOnVirtualFL, kVirtual, kVirtualFL, 0);
    // Links into sinks are told of; links into the capture are not.
    EXPECT_EQ(recorder.sinksChanged, (std::vector<uint32_t>{kOnDefault, kOn512, kOn256,
                                                            kForcing128OnDefault, kOnVirtual}));

    struct Case {
        const char* what;
        std::set<uint32_t> streams;
        std::optional<uint32_t> period;
    };
    const Case cases[] = {
        {"no streams", {}, std::nullopt},
        {"streams of one sink that forces a period", {kOn512}, std::nullopt},
        {"streams of one sink, one of them forcing a period",
         {kOnDefault, kForcing128OnDefault},
         std::nullopt},
        {"two sinks, one forcing", {kOnDefault, kOn512}, 512},
        {"three sinks, two forcing: the shortest", {kOnDefault, kOn512, kOn256}, 256},
        {"two sinks, a stream forcing", {kForcing128OnDefault, kOnVirtual}, 128},
        {"two sinks, none forcing", {kOnDefault, kOnVirtual}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(graph.ForcedPeriodOfJoin(c.streams), c.period);
    }

    // A stream that no longer plays into its forcing sink no longer forces.
    recorder.sinksChanged.clear();
    // Removing the sink link is what reports kOn512, once; removing its capture link reports
    // nothing.
    graph.Remove(102);  // kOn512 into its sink
    graph.Remove(103);  // kOn512 into the capture
    EXPECT_EQ(recorder.sinksChanged, std::vector<uint32_t>{kOn512});
    // Without its sink link kOn512 is counted on no sink, so only the default's stream is left and
    // no period is forced.
    EXPECT_EQ(graph.ForcedPeriodOfJoin({kOnDefault, kOn512}), std::nullopt);
}

// Where a client's link starts a stream, a new stream is linked only once
// the session manager has linked it: then it starts with its sink.
TEST(PlaybackGraph, WhereLinksStartStreamsANewStreamCarriesNothingBeforeItPlaysIntoASink) {
    for (const bool linksStartStreams : {false, true}) {
        SCOPED_TRACE(linksStartStreams ? "links start streams" : "passive links");
        Recorder recorder;
        PlaybackGraph graph(recorder, &ResolveOnHost);
        // Set before any event, so it holds for the stream's very first port.
        graph.SetLinksStartStreams(linksStartStreams);
        Desktop(graph);
        graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
        graph.DescribeNode(kStream, NodeDescription{});
        graph.AddPort(kStreamFL, Port(kStream, true, "FL"));
        const StreamPort carries{kStreamFL, kStream, {"FL"}};
        // With links starting streams, the port is not reported until the sink link exists.
        EXPECT_EQ(recorder.ports,
                  linksStartStreams ? std::vector<StreamPort>{} : std::vector<StreamPort>{carries});
        // Both modes end with the same single report once the stream plays into the sink.
        graph.AddLink(70, LinkGlobal{kStream, kStreamFL, kSink, kSinkFL});
        EXPECT_EQ(recorder.ports, std::vector<StreamPort>{carries});
    }
}

TEST(PlaybackGraph, StreamsThatFollowTheDefaultSinkAreOnTheirWayWhenItChanges) {
    constexpr uint32_t kOtherSink = 34, kOtherSinkFL = 37;
    const StreamPort carries{kStreamFL, kStream, {"FL"}}, nothing{kStreamFL, kStream, {}};
    struct Case {
        const char* what;
        NodeDescription stream;
        std::optional<uint32_t> metadataTarget;
        // SetDefaultSink is called once per name; only the last call's result is checked.
        std::vector<std::string> defaults;  // default sinks named, in order
        bool moved;
    };
    NodeDescription ownSink;
    ownSink.targetsOwnSink = true;
    const Case cases[] = {
        {"follows the default: moved", NodeDescription{}, std::nullopt, {"default", "other"}, true},
        {"the first default known moves nothing",
         NodeDescription{},
         std::nullopt,
         {"other"},
         false},
        {"a default it plays into already",
         NodeDescription{},
         std::nullopt,
         {"other", "default"},
         false},
        {"a sink of its own in its properties", ownSink, std::nullopt, {"default", "other"}, false},
        {"a sink of its own in the metadata",
         NodeDescription{},
         kSink,
         {"default", "other"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder recorder;
        PlaybackGraph graph(recorder, &ResolveOnHost);
        Desktop(graph);
        // A second sink named "other", the new default in most cases.
        graph.AddNode(kOtherSink, NodeGlobal{"Audio/Sink", std::nullopt, "other"});
        graph.AddPort(kOtherSinkFL, Port(kOtherSink, false, "FL"));
        graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
        graph.DescribeNode(kStream, c.stream);
        graph.AddPort(kStreamFL, Port(kStream, true, "FL"));
        graph.AddLink(70, LinkGlobal{kStream, kStreamFL, kSink, kSinkFL});
        if (c.metadataTarget) {
            // The stream already plays into kSink, so this returns false; yet the case expects the
            // stream then to stay put when the default changes.
            EXPECT_FALSE(graph.SetStreamTarget(kStream, c.metadataTarget));
        }
        std::vector<uint32_t> moved;
        for (const std::string& name : c.defaults)
            moved = graph.SetDefaultSink(name);
        // "other" alone is the first default known: the stream is not moved, though it plays into
        // a different sink.
        EXPECT_EQ(moved, c.moved ? std::vector<uint32_t>{kStream} : std::vector<uint32_t>{});
        // A moved stream's port is reported carrying nothing; one not moved keeps its initial
        // report.
        EXPECT_EQ(recorder.ports.back(), c.moved ? nothing : carries);
        if (!c.moved) continue;
        // Heard again once it plays into the new default, whichever of its
        // links to the old one goes first.
        graph.AddLink(71, LinkGlobal{kStream, kStreamFL, kOtherSink, kOtherSinkFL});
        graph.Remove(70);
        EXPECT_EQ(recorder.ports.back(), carries);
    }
}

TEST(PlaybackGraph, ListsDecidedStreamsWithStateAndApplication) {
    Recorder recorder;
    PlaybackGraph graph(recorder, &ResolveOnHost);
    Desktop(graph);
    graph.AddNode(kStream, NodeGlobal{"Stream/Output/Audio", kPlayerClient, {}});
    NodeDescription named;
    named.application = "Player";
    graph.DescribeNode(kStream, named);
    // Only the stream is marked running; the loopback is listed not running.
    graph.SetNodeRunning(kStream, true);
    Loopback(graph, "Audio/Sink");
    // With no link into a sink the JACK node is undecided and so not listed.
    graph.AddNode(kJack, NodeGlobal{"", kJackClient, {}});  // feeds nothing: no stream

    // Two entries are expected, the stream first and the loopback's playback side second.
    const std::vector<PlaybackGraph::Listed> listed = graph.DecidedStreams();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].decision, (StreamDecision{kStream, kPlayer, false}));
    EXPECT_TRUE(listed[0].running);
    EXPECT_EQ(listed[0].application, "Player");
    EXPECT_EQ(listed[1].decision, (StreamDecision{kLoopOut, kLoopbackPid, true}));
    EXPECT_FALSE(listed[1].running);
}

}  // namespace
