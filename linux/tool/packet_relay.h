// Carries captured packets from the library's real-time data thread, where
// the capture node runs in each cycle of the graph, to the output, without
// ever making that thread wait.
//
// While the output takes them, each packet is written straight from the data
// thread, whole, by writes that do not wait. When the output has no room (the
// reader is slow), the rest of that packet and every packet after it wait in
// a ring, in order, and the main loop writes them out, waiting for room and
// watching the input as FdPcmSink does; once the ring is empty again, the
// data thread writes on its own. The data thread writes only while the ring
// is empty, and the main loop only what is in it, so the two never write at
// the same time and the packets stay in order. A packet that finds the ring
// full is dropped whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/pcm_sink.h"
#include "linux/pipewire/pipewire_api.h"
#include "linux/tool/fd_pcm_sink.h"

class PacketRelay final : public PcmSink {
public:
    // The output stays the caller's; the ring holds capacityBytes (packets
    // take their size rounded up to 4 bytes, plus 4).
    PacketRelay(FdPcmSink& output, size_t capacityBytes);
    PacketRelay(const PacketRelay&) = delete;
    PacketRelay& operator=(const PacketRelay&) = delete;

    // Creates the main loop's wake-up for packets that wait; keepGoing runs
    // on the loop after each packet it writes, and false leaves the rest
    // waiting (the capture is ending). False (errno set) when it cannot.
    bool Start(pw_loop* loop, std::function<bool()> keepGoing);
    // After the data thread has stopped writing (the stream is gone).
    void Stop();

    // Once the capture is over, before the process ends: packets handed over
    // after this are dropped, so the output never goes on after a packet the
    // graph could not give while the process was ending (a data thread held
    // up then misses its cycle; the next packet would follow a gap).
    void Close() { closed_.store(true, std::memory_order_release); }

    // On the data thread (one thread at a time): writes the packet or hands
    // it to the main loop; never waits.
    void Write(const void* bytes, size_t size) override;
    void Flush() override {}

    // Packets (or the rest of one) that went through the ring, and packets
    // dropped because it was full; any thread may read them.
    uint64_t RelayedPackets() const { return relayed_.load(std::memory_order_relaxed); }
    uint64_t DroppedPackets() const { return dropped_.load(std::memory_order_relaxed); }
    // Whether packets wait for the main loop; any thread may ask.
    bool HasWaitingPackets() const {
        return taken_.load(std::memory_order_acquire) != pushed_.load(std::memory_order_acquire);
    }

private:
    // Copies the packet into the ring; false when it does not fit.
    bool Push(const char* bytes, size_t size);
    // On the main loop: writes out what waits in the ring.
    void Drain();

    FdPcmSink& output_;
    std::vector<char> ring_;
    // Bytes ever put into the ring (written by the data thread) and taken
    // out of it (written by the main loop once a packet is out); each side
    // reads the other's. Equal when the ring is empty.
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> taken_{0};
    // Set by Close on the main thread, read by the data thread per packet.
    std::atomic<bool> closed_{false};
    // Written by the data thread, read by anyone.
    std::atomic<uint64_t> relayed_{0};
    std::atomic<uint64_t> dropped_{0};
    // Set by Start before the stream runs and reset by Stop after it has
    // stopped: the data thread only signals it.
    pw_loop* loop_ = nullptr;
    LoopSource wake_;
    std::function<bool()> keepGoing_;  // main loop only
};
