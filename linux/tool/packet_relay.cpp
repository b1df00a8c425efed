/*
 * A single-producer, single-consumer ring: only the data thread advances pushed_ and only the main
 * loop advances taken_. Both count bytes without ever wrapping back, so a byte's place is its
 * count modulo the capacity and their difference is what waits. Write tries the output directly
 * only while the ring is empty, pushes what is left, and signals the loop's event source. Drain
 * then writes each packet with the waiting FdPcmSink::Write and only afterwards advances taken_.
 */
#include "linux/tool/packet_relay.h"

#include <cstring>
#include <utility>

namespace {

// Each packet in the ring: its size in 4 bytes, then its bytes, padded to 4.
// A size of kWrapAround says that the next packet starts at the ring's start.
constexpr size_t kHeaderBytes = sizeof(uint32_t);
constexpr uint32_t kWrapAround = UINT32_MAX;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. With the capacity and every packet a
// multiple of 4, each header starts 4-aligned and at least 4 bytes before the end, so a wrap
// marker always fits.
size_t Padded(size_t size) {
    return (size + 3) & ~static_cast<size_t>(3);
}

}  // namespace

PacketRelay::PacketRelay(FdPcmSink& output, size_t capacityBytes)
    : output_(output), ring_(Padded(capacityBytes)) {}

bool PacketRelay::Start(pw_loop* loop, std::function<bool()> keepGoing) {
    keepGoing_ = std::move(keepGoing);
    wake_ = LoopSource(
        loop,
        AddEventSource(
            loop, [](void* data, uint64_t) { static_cast<PacketRelay*>(data)->Drain(); }, this));
    if (!wake_) return false;
    loop_ = loop;
    return true;
}

void PacketRelay::Stop() {
    wake_.Reset();
    loop_ = nullptr;
}

void PacketRelay::Write(const void* bytes, size_t size) {
    if (closed_.load(std::memory_order_acquire)) return;
    const char* next = static_cast<const char*>(bytes);
    const bool empty =
        taken_.load(std::memory_order_acquire) == pushed_.load(std::memory_order_relaxed);
    if (empty && output_.WritesWithoutWaiting()) {
        const size_t done = output_.WriteNow(next, size);
        if (done == size) return;
        next += done;
        size -= done;
    }
    if (!Push(next, size)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    relayed_.fetch_add(1, std::memory_order_relaxed);
    if (loop_ != nullptr) SignalEventSource(loop_, wake_.Get());
}

bool PacketRelay::Push(const char* bytes, size_t size) {
    const size_t capacity = ring_.size();
    const size_t needed = kHeaderBytes + Padded(size);
    if (size >= kWrapAround || needed > capacity) return false;
    uint64_t pushed = pushed_.load(std::memory_order_relaxed);
    const uint64_t used = pushed - taken_.load(std::memory_order_acquire);
    size_t at = static_cast<size_t>(pushed % capacity);
    // A packet is kept in one piece: when it does not fit before the end,
    // the end is skipped.
    const size_t skipped = capacity - at < needed ? capacity - at : 0;
    // For example, with a capacity of 64, pushed 56, taken 40 and a 10-byte packet: needed is 16,
    // only 8 remain before the end, so 8 are skipped; 16 + 8 + 16 = 40 fits, the marker goes at
    // 56, the packet at 0, and pushed_ becomes 80.
    if (used + skipped + needed > capacity) return false;
    if (skipped != 0) {
        std::memcpy(&ring_[at], &kWrapAround, kHeaderBytes);
        pushed += skipped;
        at = 0;
    }
    const uint32_t header = static_cast<uint32_t>(size);
    std::memcpy(&ring_[at], &header, kHeaderBytes);
    std::memcpy(&ring_[at + kHeaderBytes], bytes, size);
    // The release store publishes the copied bytes before Drain, which loads pushed_ with acquire,
    // reads them.
    pushed_.store(pushed + needed, std::memory_order_release);
    return true;
}

void PacketRelay::Drain() {
    const size_t capacity = ring_.size();
    uint64_t taken = taken_.load(std::memory_order_relaxed);
    while (taken != pushed_.load(std::memory_order_acquire)) {
        const size_t at = static_cast<size_t>(taken % capacity);
        uint32_t size = 0;
        std::memcpy(&size, &ring_[at], kHeaderBytes);
        if (size == kWrapAround) {
            taken += capacity - at;
            taken_.store(taken, std::memory_order_release);
            continue;
        }
        output_.Write(&ring_[at + kHeaderBytes], size);
        // Only now may the data thread write again, after this packet.
        taken += kHeaderBytes + Padded(size);
        taken_.store(taken, std::memory_order_release);
        if (keepGoing_ && !keepGoing_()) return;
    }
}
