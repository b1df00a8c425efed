/*
 * Writes packets to a descriptor without ever changing the caller's flags on it: a FIFO through a
 * second non-blocking opening, a socket by send with MSG_DONTWAIT, anything else by plain write.
 * Write alternates WriteNow, which takes what fits without waiting, with WaitForRoom, which polls
 * the output and, when given, the input, reading the input so that its end stops the wait.
 */
#include "linux/tool/fd_pcm_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// How long a wait for room rests between looks at an input that cannot be
// polled: such an input is always "ready", so it is read between waits.
constexpr int kUnpollableInputLookMs = 50;

// The S_IFMT bits of the descriptor's type, or 0 when fstat fails, which matches no type.
mode_t FileType(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

// Opening the /proc/self/fd path of a FIFO makes a new open file description, so O_NONBLOCK on it
// leaves the caller's descriptor as it was; -1 for anything but a FIFO or when open fails.
int OpenPipeNonBlocking(int fd) {
    if (FileType(fd) != S_IFIFO) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

FdPcmSink::FdPcmSink(int fd, InputReader* input)
    : fd_(fd),
      ownOpening_(OpenPipeNonBlocking(fd)),
      socket_(FileType(fd) == S_IFSOCK),
      input_(input) {}

FdPcmSink::~FdPcmSink() {
    if (ownOpening_ >= 0) close(ownOpening_);
}

ssize_t FdPcmSink::WriteSome(const char* bytes, size_t size) {
    if (socket_) return send(fd_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(ownOpening_ >= 0 ? ownOpening_ : fd_, bytes, size);
}

void FdPcmSink::Write(const void* bytes, size_t size) {
    const char* next = static_cast<const char*>(bytes);
    for (;;) {
        const size_t done = WriteNow(next, size);
        if (done == size || !WaitForRoom()) return;
        next += done;
        size -= done;
    }
}

size_t FdPcmSink::WriteNow(const void* bytes, size_t size) {
    const char* next = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done != size) {
        const ssize_t written = WriteSome(next + done, size - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return done;
        } else {
            // A zero-byte write or any other error counts as failure: the whole packet is reported
            // done, so Write returns and the rest is dropped.
            return size;
        }
    }
    return done;
}

bool FdPcmSink::WaitForRoom() {
    const int fd = ownOpening_ >= 0 ? ownOpening_ : fd_;
    for (;;) {
        if (input_ != nullptr && input_->Ended()) return false;
        pollfd watched[2] = {{fd, POLLOUT, 0}, {-1, POLLIN, 0}};
        const bool watchInput = input_ != nullptr && input_->Pollable();
        if (watchInput) watched[1].fd = input_->Fd();
        // A pollfd of -1 is ignored by poll; with an input that cannot be polled, poll returns
        // every 50 ms so that the input is read between waits.
        const int timeout = input_ != nullptr && !watchInput ? kUnpollableInputLookMs : -1;
        const int ready = poll(watched, 2, timeout);
        if (ready < 0 && errno != EINTR) return false;
        if (input_ != nullptr && (!watchInput || watched[1].revents != 0)) {
            if (input_->ReadOnce() == InputReader::Read::kEnded) return false;
        }
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
        if ((watched[0].revents & POLLOUT) != 0) return true;
    }
}
