#include "linux/tool/tree_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/answer_bound.h"
#include "linux/tool/capture_format.h"

namespace {

// On the data thread: whether a process has started since the last call, or
// whether that cannot be told.
std::function<bool()> ProcessesStartedProbe(const std::string& procRoot) {
    return [lastCreatedPid = LastCreatedPidReader(procRoot),
            seen = std::optional<uint32_t>()]() mutable {
        const std::optional<uint32_t> last = lastCreatedPid();
        const bool started = !last || last != seen;
        seen = last;
        return started;
    };
}

}  // namespace

ProcessTreeCapture::ProcessTreeCapture(uint32_t target, TreeMode mode, FdPcmSink& output,
                                       ProcessTable processes, std::string procRoot)
    : target_(target),
      mode_(mode),
      tree_(target, std::move(processes)),
      graph_(decisions_, HostPidClaims(procRoot)),
      watcher_(graph_, procRoot),
      relay_(output, kRelayBytes),
      stream_(relay_),
      treeRefresh_([this] { tree_.Refresh(); }, ProcessesStartedProbe(procRoot), kTreeRefreshNs,
                   kTreeRefreshEarlyNs),
      links_([this](const LinkEnds& ends) { OnLinkGone(ends); }) {}

ProcessTreeCapture::~ProcessTreeCapture() {
    // The stream first, so that the data thread no longer calls the relay
    // or the tree's refresh; then the other listeners, so that nothing calls
    // back into a half-destroyed capture; then links and the watcher's
    // proxies, the connection, the loop. (The connection's own handlers run
    // only from the loop, which has stopped.)
    stream_.Close();
    treeRefresh_.Stop();
    relay_.Stop();
    suspends_.Clear();
    watcher_.Stop();
    links_.Clear();
    connection_.Close();
}

std::optional<SetupFailure> ProcessTreeCapture::Start() {
    if (std::optional<SetupFailure> failure = connection_.Connect(
            [this](int error, std::string reason) { Fail(error, std::move(reason)); })) {
        return failure;
    }
    if (std::optional<SetupFailure> failure = watcher_.Watch(connection_.Core())) return failure;

    if (!treeRefresh_.Start(connection_.Loop())) {
        return SetupFailure{errno, "cannot create the event loop"};
    }

    // After each packet that waited for the main loop.
    const bool relaying = relay_.Start(connection_.Loop(), [this] {
        if (input_ != nullptr && input_->Ended()) StopAtEndOfInput();
        return !inputEnded_;
    });
    if (!relaying) return SetupFailure{errno, "cannot create the event loop"};

    CaptureStream::Handlers handlers;
    // From the moment the capture is in the graph, its end is no failure to
    // start: whatever ends it later, it ends with no message.
    handlers.created = [this](uint32_t) { started_ = true; };
    handlers.ready = [this](uint32_t node) { OnCaptureReady(node); };
    handlers.failed = [this](int error, std::string reason) { Fail(error, std::move(reason)); };
    handlers.processed = [this] { treeRefresh_.OnWake(); };
    if (std::optional<SetupFailure> failure =
            stream_.Connect(connection_.Core(), std::move(handlers))) {
        return failure;
    }

    if (std::optional<SetupFailure> failure =
            connection_.SetDeadline(timespec{static_cast<time_t>(kAnswerSeconds), 0})) {
        return failure;
    }
    pw_main_loop_run(connection_.MainLoop());
    connection_.CancelDeadline();
    if (setupFailure_) return setupFailure_;
    return std::nullopt;
}

bool ProcessTreeCapture::Run(InputReader& input) {
    input_ = &input;
    InputWatch watch(input, [this] { StopAtEndOfInput(); });
    if (!watch.Start(connection_.Loop())) return false;
    if (!failed_ && !input.Ended()) pw_main_loop_run(connection_.MainLoop());
    watch.Stop();
    relay_.Close();
    return input.Ended() && !failed_;
}

void ProcessTreeCapture::Decisions::OnStreamDecided(const StreamDecision& decision) {
    ProcessTreeCapture& capture = capture_;
    if (capture.Captures(decision)) {
        capture.CreateLinks(capture.table_.CaptureNode(decision.node));
    } else {
        capture.DropLinks(capture.table_.ReleaseNode(decision.node));
    }
}

void ProcessTreeCapture::Decisions::OnStreamPort(const StreamPort& port) {
    // On its way to another sink again: no suspend while it is moved.
    if (port.channels.empty()) capture_.suspends_.Cancel(port.node);
    capture_.CreateLinks(capture_.table_.AddPort(port.port, port.node,
                                                 LinkTable::Direction::kOutput, port.channels));
    capture_.DropLinks(capture_.table_.DropUnwanted(port.port));
}

void ProcessTreeCapture::Decisions::OnInputPort(uint32_t port, uint32_t node,
                                                const std::string& channel) {
    capture_.CreateLinks(
        capture_.table_.AddPort(port, node, LinkTable::Direction::kInput, channel));
}

void ProcessTreeCapture::Decisions::OnRemoved(uint32_t id) {
    capture_.suspends_.Cancel(id);
    capture_.DropLinks(capture_.table_.Remove(id));
}

void ProcessTreeCapture::Decisions::OnHeldStreamReturned(uint32_t stream,
                                                         const std::set<uint32_t>& heldBy) {
    capture_.OnHeldStreamReturned(stream, heldBy);
}

void ProcessTreeCapture::Decisions::OnSinksChanged(uint32_t node) {
    const std::set<LinkEnds>& links = capture_.table_.Links();
    if (std::any_of(links.begin(), links.end(),
                    [&](const LinkEnds& link) { return link.outputNode == node; })) {
        capture_.AskForJoinedPeriod();
    }
}

bool ProcessTreeCapture::Captures(const StreamDecision& decision) {
    if (decision.replaysOthers) return false;
    const bool inTree = decision.owner && tree_.Contains(*decision.owner);
    return inTree == (mode_ == TreeMode::kInclude);
}

// Streams on two devices join the devices' clock groups through the
// capture's node, and the joined group runs at the shortest period that one
// of its nodes asks for, or at a period one of them forces. When a device
// forces its period, the server gives a joined group that period by
// suspending the group's driver and followers, which unprepares the links
// that joined the groups; they part, the other device gets its own period
// back, the links join them again, and so on: on PipeWire 1.4.2 the groups
// went on parting for seconds, both devices playing a fraction of their
// frames meanwhile. A group that already runs at the forced period is joined
// with nothing to change. So before its links join such groups, the capture
// asks for that period in the group it is in. The server keeps the last
// period a node asked for, so when the capture no longer joins such groups
// it asks for the longest period the server allows: its group then runs at
// the shortest period its other nodes ask for, as without the capture.
void ProcessTreeCapture::AskForJoinedPeriod() {
    std::set<uint32_t> streams;
    for (const LinkEnds& link : table_.Links())
        streams.insert(link.outputNode);
    std::optional<uint32_t> period = graph_.ForcedPeriodOfJoin(streams);
    const ClockSettings& clock = graph_.Clock();
    if (!period && askedPeriod_) period = clock.longestPeriod;
    if (!period || period == askedPeriod_) return;
    stream_.AskForPeriod(*period, clock.rate.value_or(kCaptureRate));
    askedPeriod_ = period;
}

void ProcessTreeCapture::CreateLinks(const std::vector<LinkEnds>& wanted) {
    if (wanted.empty()) return;
    AskForJoinedPeriod();
    for (const LinkEnds& failed : links_.Create(connection_.Core(), wanted))
        table_.ForgetLink(failed);
}

void ProcessTreeCapture::DropLinks(const std::vector<LinkEnds>& gone) {
    if (gone.empty()) return;
    links_.Drop(gone);
    AskForJoinedPeriod();
}

void ProcessTreeCapture::OnLinkGone(const LinkEnds& ends) {
    table_.ForgetLink(ends);
    AskForJoinedPeriod();
}

void ProcessTreeCapture::OnCaptureReady(uint32_t node) {
    captureNode_ = node;
    CreateLinks(table_.SetCaptureNode(node));
    pw_main_loop_quit(connection_.MainLoop());
}

// The session manager unlinks a stream it moves to a sink of another layout,
// suspends it and gives it ports of that layout. The capture lets go of a
// stream on its way to another sink, but learns of a move from the server a
// round trip after the session manager (which keeps the metadata that asks
// for it), and now and then the move comes first. Where the server made the
// capture's links active, they then held the stream running through the
// change of its ports, and the server went on negotiating those links on
// ports the stream's owner had replaced: once in a while the stream came
// back silent for everyone, running and linked to its new sink, until it was
// suspended or moved again. So such a stream is suspended once more when it
// has come back: its ports and links are then negotiated anew, as after any
// suspend. Half a second after it came back, not at once: suspended as it
// comes back, or as soon as a new link of the capture to it is active, such a
// stream can still stall or end with an error (BENCHMARKS.md, "Streams that
// move").
void ProcessTreeCapture::OnHeldStreamReturned(uint32_t stream, const std::set<uint32_t>& heldBy) {
    if (!captureNode_ || heldBy.count(*captureNode_) == 0 || !graph_.LinksStartStreams()) return;
    suspends_.Start(connection_.Loop(), stream, kSuspendAfterNs);
}

void ProcessTreeCapture::SuspendIfSettled(uint32_t stream) {
    // Not while the session manager moves it.
    if (graph_.PlaysIntoSink(stream)) watcher_.SuspendNode(stream);
}

void ProcessTreeCapture::Fail(int error, std::string reason) {
    if (!started_ && !setupFailure_) setupFailure_ = SetupFailure{error, std::move(reason)};
    failed_ = true;
    pw_main_loop_quit(connection_.MainLoop());
}

void ProcessTreeCapture::StopAtEndOfInput() {
    inputEnded_ = true;
    pw_main_loop_quit(connection_.MainLoop());
}
