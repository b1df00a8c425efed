// The capture of what one process tree plays (or of what everything else
// plays) on a PipeWire server.
//
// One capture stream, connected to nothing on its own, receives the sound:
// the graph watcher decides every playback stream, and every output port of
// a stream to be heard is linked to the capture's input port of the same
// channel.
// The server mixes what arrives on a port. Streams are never moved (one that
// the capture's links held running through a change of its ports is
// suspended once as it comes back, see OnHeldStreamReturned), and the links
// belong to this client, so the server removes them when it goes.
//
// Everything but the stream's buffers runs on one thread, in the main loop:
// registry events, standard input, and the output's packets when the reader
// is slow. The buffers are taken on the library's data thread and written
// from there while the output takes them (PacketRelay).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "linux/pipewire/graph_watcher.h"
#include "linux/pipewire/keyed_timers.h"
#include "linux/pipewire/pipewire_api.h"
#include "linux/pipewire/pipewire_connection.h"
#include "linux/pipewire/playback_graph.h"
#include "linux/process/tree_tracker.h"
#include "linux/tool/capture_links.h"
#include "linux/tool/capture_stream.h"
#include "linux/tool/fd_pcm_sink.h"
#include "linux/tool/input_watch.h"
#include "linux/tool/link_table.h"
#include "linux/tool/packet_relay.h"
#include "linux/tool/paced_job.h"
#include "linux/tool/tree_mode.h"

class ProcessTreeCapture {
public:
    // The tree is target and its descendants as the tracker sees them;
    // executables are read from procRoot (normally "/proc").
    ProcessTreeCapture(uint32_t target, TreeMode mode, FdPcmSink& output, ProcessTable processes,
                       std::string procRoot);
    ~ProcessTreeCapture();
    ProcessTreeCapture(const ProcessTreeCapture&) = delete;
    ProcessTreeCapture& operator=(const ProcessTreeCapture&) = delete;

    // Connects to the server and waits until the capture stream is ready.
    // A failure once the stream's node is in the graph is no failure to
    // start: Start returns nothing and Run returns false at once.
    std::optional<SetupFailure> Start();

    // Captures until the input (normally standard input) ends, then returns
    // true; returns false at once when the server fails or goes away.
    bool Run(InputReader& input);

private:
    // What the graph watcher decides, seen from the capture.
    class Decisions : public GraphObserver {
    public:
        explicit Decisions(ProcessTreeCapture& capture) : capture_(capture) {}
        void OnStreamDecided(const StreamDecision& decision) override;
        void OnStreamPort(const StreamPort& port) override;
        void OnInputPort(uint32_t port, uint32_t node, const std::string& channel) override;
        void OnRemoved(uint32_t id) override;
        void OnHeldStreamReturned(uint32_t stream, const std::set<uint32_t>& heldBy) override;
        void OnSinksChanged(uint32_t node) override;

    private:
        ProcessTreeCapture& capture_;
    };

    // Whether a decided stream is to be heard: its process is in the tree
    // (include) or not (exclude), and it does not re-play others.
    bool Captures(const StreamDecision& decision);
    void OnCaptureReady(uint32_t node);
    void OnHeldStreamReturned(uint32_t stream, const std::set<uint32_t>& heldBy);
    void SuspendIfSettled(uint32_t stream);
    // Before the capture's links join clock groups of which one forces a
    // period, and whenever the streams it links or their sinks change.
    void AskForJoinedPeriod();
    void CreateLinks(const std::vector<LinkEnds>& wanted);
    void DropLinks(const std::vector<LinkEnds>& gone);
    // A link the server removed or refused.
    void OnLinkGone(const LinkEnds& ends);
    void Fail(int error, std::string reason);
    void StopAtEndOfInput();

    uint32_t target_;
    TreeMode mode_;
    ProcessTreeTracker tree_;

    PipeWireConnection connection_{PipeWireConnection::DataThread::kRealTime};
    Decisions decisions_{*this};
    PlaybackGraph graph_;
    GraphWatcher watcher_;
    // Written on the data thread, drained on the main loop; it must outlive
    // the stream.
    PacketRelay relay_;
    CaptureStream stream_;
    // Looks at the process table now and then, so that a process seen in
    // the tree is known before a parent of it exits: at least every
    // kTreeRefreshNs, and from the data thread's wakes only when a process
    // has started since the last look.
    PacedJob treeRefresh_;
    InputReader* input_ = nullptr;

    LinkTable table_;
    CaptureLinks links_;
    std::optional<uint32_t> captureNode_;
    // The period the capture's node last asked for; nothing until it first
    // asks for one.
    std::optional<uint32_t> askedPeriod_;
    // Streams held running by the capture's links while their ports were
    // replaced, to be suspended kSuspendAfterNs after they came back.
    KeyedTimers suspends_{[this](uint32_t stream) { SuspendIfSettled(stream); }};
    static constexpr long kSuspendAfterNs = 500'000'000;

    // What the output may fall behind by before packets are dropped: two
    // seconds of sound.
    static constexpr size_t kRelayBytes = 2 * 48000 * 4;
    // How often the process table is looked at for new members of the tree;
    // a look costs one read when no process has started since the last. That
    // read is most of what a capture costs beyond PipeWire's own recorder
    // (BENCHMARKS.md, "CPU per second of capture"), so looks are spaced as far
    // as a launcher that outlives its child's start by a few tenths of a
    // second still allows.
    static constexpr uint64_t kTreeRefreshNs = 200'000'000;
    static constexpr uint64_t kTreeRefreshEarlyNs = 40'000'000;

    bool started_ = false;  // the stream's node is in the graph
    std::optional<SetupFailure> setupFailure_;
    bool inputEnded_ = false;
    bool failed_ = false;
};
