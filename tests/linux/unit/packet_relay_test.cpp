// Packets handed over on one thread reach the output whole and in order,
// written at once while the output takes them and by the main loop while it
// does not; the writing thread never waits, and a full ring drops the
// packets that find no room, whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "linux/pipewire/pipewire_api.h"
#include "linux/tool/packet_relay.h"

namespace {

// Packet n: its number, then bytes that follow from it; sizes vary, as
// periods do, and are multiples of a frame.
std::vector<char> Packet(uint32_t n) {
    std::vector<char> bytes(4 * (480 + (n * 37) % 1600));
    std::memcpy(bytes.data(), &n, sizeof n);
    for (size_t i = sizeof n; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(n + i);
    return bytes;
}

// The packets in a stream of bytes, checked whole; the numbers found.
std::vector<uint32_t> PacketsIn(const std::vector<char>& bytes) {
    std::vector<uint32_t> numbers;
    size_t at = 0;
    while (at + sizeof(uint32_t) <= bytes.size()) {
        uint32_t n = 0;
        std::memcpy(&n, &bytes[at], sizeof n);
        const std::vector<char> expected = Packet(n);
        if (at + expected.size() > bytes.size() ||
            std::memcmp(&bytes[at], expected.data(), expected.size()) != 0) {
            ADD_FAILURE() << "packet " << n << " at byte " << at << " is not whole";
            break;
        }
        numbers.push_back(n);
        at += expected.size();
    }
    EXPECT_EQ(at, bytes.size()) << "bytes after the last whole packet";
    return numbers;
}

class PacketRelayTest : public testing::Test {
protected:
    void SetUp() override {
        previous_ = std::signal(SIGPIPE, SIG_IGN);
        loop_.reset(pw_main_loop_new(nullptr));
        ASSERT_NE(loop_, nullptr);
    }
    void TearDown() override { std::signal(SIGPIPE, previous_); }

    pw_loop* Loop() { return pw_main_loop_get_loop(loop_.get()); }

    // Runs the main loop until done() holds, looking every millisecond;
    // false when 10 s pass first.
    bool RunUntil(std::function<bool()> done) {
        struct Look {
            pw_main_loop* loop;
            std::function<bool()> done;
            std::chrono::steady_clock::time_point deadline;
            bool met = false;
        } look{loop_.get(), std::move(done),
               std::chrono::steady_clock::now() + std::chrono::seconds(10)};
        LoopSource timer(Loop(), AddTimerSource(
                                     Loop(),
                                     [](void* data, uint64_t) {
                                         Look& l = *static_cast<Look*>(data);
                                         l.met = l.done();
                                         if (l.met || std::chrono::steady_clock::now() > l.deadline)
                                             pw_main_loop_quit(l.loop);
                                     },
                                     &look));
        EXPECT_GE(ArmRepeatingTimerSource(Loop(), timer.Get(), timespec{0, 1'000'000}), 0);
        pw_main_loop_run(loop_.get());
        return look.met;
    }

    PipeWireLibrary library_;
    MainLoopPtr loop_;
    void (*previous_)(int) = SIG_DFL;
};

// Reads a descriptor to its end on a thread of its own, pausing between
// reads when asked (a slow reader).
class Reader {
public:
    Reader(int fd, std::chrono::microseconds pause)
        : thread_([this, fd, pause] {
              char buffer[8192];
              ssize_t count;
              while ((count = read(fd, buffer, sizeof buffer)) > 0) {
                  bytes_.insert(bytes_.end(), buffer, buffer + count);
                  std::this_thread::sleep_for(pause);
              }
          }) {}
    std::vector<char> Finish() {
        thread_.join();
        return bytes_;
    }

private:
    std::vector<char> bytes_;
    std::thread thread_;
};

TEST_F(PacketRelayTest, WhileTheOutputTakesThemPacketsAreWrittenAtOnce) {
    // A pipe and a socket pair, each read as fast as it comes: no packet
    // needs the main loop, which never runs here.
    for (const bool useSocket : {false, true}) {
        int fds[2];
        ASSERT_EQ(useSocket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        Reader reader(fds[0], std::chrono::microseconds(0));
        {
            FdPcmSink output(fds[1]);
            PacketRelay relay(output, 1 << 16);
            ASSERT_TRUE(relay.Start(Loop(), [] { return true; }));
            for (uint32_t n = 0; n < 50; ++n) {
                const std::vector<char> packet = Packet(n);
                relay.Write(packet.data(), packet.size());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            relay.Stop();
            EXPECT_EQ(relay.DroppedPackets(), 0u);
        }
        close(fds[1]);
        const std::vector<uint32_t> numbers = PacketsIn(reader.Finish());
        close(fds[0]);
        ASSERT_EQ(numbers.size(), 50u) << (useSocket ? "socket" : "pipe");
        for (uint32_t n = 0; n < 50; ++n)
            EXPECT_EQ(numbers[n], n);
    }
}

TEST_F(PacketRelayTest, AfterCloseNothingMoreIsWritten) {
    // The output ends with the last packet handed over before the close,
    // whole, though the output would take more.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Reader reader(fds[0], std::chrono::microseconds(0));
    {
        FdPcmSink output(fds[1]);
        PacketRelay relay(output, 1 << 16);
        ASSERT_TRUE(relay.Start(Loop(), [] { return true; }));
        for (uint32_t n = 0; n < 20; ++n) {
            if (n == 10) relay.Close();
            const std::vector<char> packet = Packet(n);
            relay.Write(packet.data(), packet.size());
        }
        EXPECT_FALSE(relay.HasWaitingPackets());
        relay.Stop();
    }
    close(fds[1]);
    const std::vector<uint32_t> numbers = PacketsIn(reader.Finish());
    close(fds[0]);
    ASSERT_EQ(numbers.size(), 10u);
    for (uint32_t n = 0; n < 10; ++n)
        EXPECT_EQ(numbers[n], n);
}

TEST_F(PacketRelayTest, ASlowReaderGetsEveryPacketInOrder) {
    // A thread hands packets over faster than the reader reads: the pipe
    // fills, packets wait for the main loop, the ring empties and the thread
    // writes on its own again, over and over.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr uint32_t kPackets = 3000;
    Reader reader(fds[0], std::chrono::microseconds(300));
    {
        FdPcmSink output(fds[1]);
        // Room for every packet, however far behind the reader falls.
        PacketRelay relay(output, 1 << 24);
        ASSERT_TRUE(relay.Start(Loop(), [] { return true; }));
        std::atomic<bool> handedOver{false};
        std::thread dataThread([&] {
            for (uint32_t n = 0; n < kPackets; ++n) {
                const std::vector<char> packet = Packet(n);
                relay.Write(packet.data(), packet.size());
                // Bursts larger than the pipe, at half the reader's pace.
                if (n % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            handedOver = true;
        });
        EXPECT_TRUE(RunUntil([&] { return handedOver && !relay.HasWaitingPackets(); }));
        dataThread.join();
        relay.Stop();
        EXPECT_GT(relay.RelayedPackets(), 0u) << "the main loop never wrote";
        EXPECT_LT(relay.RelayedPackets(), kPackets) << "the thread never wrote on its own";
        EXPECT_EQ(relay.DroppedPackets(), 0u);
    }
    close(fds[1]);
    const std::vector<uint32_t> numbers = PacketsIn(reader.Finish());
    close(fds[0]);
    ASSERT_EQ(numbers.size(), kPackets);
    for (uint32_t n = 0; n < kPackets; ++n)
        ASSERT_EQ(numbers[n], n);
}

TEST_F(PacketRelayTest, AFullRingDropsPacketsWhole) {
    // Nobody reads until 400 packets (over 1 MB) were handed over to a ring
    // of 64 KiB: what arrives starts with the first packets, each whole; the
    // packets that found no room were dropped and counted; the thread never
    // waited.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr uint32_t kPackets = 400;
    std::unique_ptr<Reader> reader;
    uint64_t dropped = 0;
    {
        FdPcmSink output(fds[1]);
        PacketRelay relay(output, 1 << 16);
        ASSERT_TRUE(relay.Start(Loop(), [] { return true; }));
        for (uint32_t n = 0; n < kPackets; ++n) {
            const std::vector<char> packet = Packet(n);
            relay.Write(packet.data(), packet.size());
        }
        dropped = relay.DroppedPackets();
        reader = std::make_unique<Reader>(fds[0], std::chrono::microseconds(0));
        EXPECT_TRUE(RunUntil([&] { return !relay.HasWaitingPackets(); }));
        relay.Stop();
    }
    close(fds[1]);
    const std::vector<uint32_t> numbers = PacketsIn(reader->Finish());
    close(fds[0]);
    // Each packet arrived whole or was dropped whole, in order.
    EXPECT_GT(dropped, 0u);
    ASSERT_EQ(numbers.size() + dropped, kPackets);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers[0], 0u);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_GT(numbers[i], numbers[i - 1]);
}

TEST_F(PacketRelayTest, AFileIsWrittenByTheMainLoopOnly) {
    // A file (or a terminal) cannot be written without the risk of waiting:
    // its packets all go through the main loop, which stops when told to.
    char path[] = "/tmp/packet_relay_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    int written = 0;
    {
        FdPcmSink output(fd);
        PacketRelay relay(output, 1 << 20);
        ASSERT_TRUE(relay.Start(Loop(), [&written] { return ++written < 7; }));
        for (uint32_t n = 0; n < 10; ++n) {
            const std::vector<char> packet = Packet(n);
            relay.Write(packet.data(), packet.size());
        }
        EXPECT_EQ(lseek(fd, 0, SEEK_END), 0) << "written before the main loop ran";
        EXPECT_TRUE(RunUntil([&] { return written == 7; }));
        EXPECT_TRUE(relay.HasWaitingPackets()) << "the loop went on after being told to stop";
        relay.Stop();
    }
    std::vector<char> bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const std::vector<uint32_t> numbers = PacketsIn(bytes);
    ASSERT_EQ(numbers.size(), 7u);
    for (uint32_t n = 0; n < 7; ++n)
        EXPECT_EQ(numbers[n], n);
}

}  // namespace
