// The kernel's side of /dev/uhid for the tests of the security key's helper, and the helper serving one connection
// on a thread of its own. The stand-in is a socket pair of sequenced packets: like the uhid node, each read gives
// one whole event and each write takes one. Waits are bounded only so that a broken test fails instead of hanging;
// nothing waits for time to pass.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <linux/uhid.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/bytes.h"
#include "uhid_helper/uhid_relay.h"

namespace zelvon::test {

// Whether the descriptor has something to read (or its end) within the limit.
inline bool readableWithin(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    pollfd watched{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, static_cast<int>(limit.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

// The next message on a socket of sequenced packets: its bytes, an empty text at the end of the connection, or
// none when nothing came within the limit.
inline std::optional<std::string> nextMessage(int fd) {
    if (!readableWithin(fd))
        return std::nullopt;
    char buffer[8192];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return got <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
}

class UhidStandIn {
public:
    UhidStandIn() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, _fds); }
    ~UhidStandIn() {
        for (const int fd : _fds)
            if (fd >= 0)
                ::close(fd);
    }
    UhidStandIn(const UhidStandIn&) = delete;
    UhidStandIn& operator=(const UhidStandIn&) = delete;

    // The helper's end, as if it had opened /dev/uhid; given once, and closed by the helper.
    int handOver() { return std::exchange(_fds[0], -1); }

    // The next event the helper wrote; none at the helper's end of the node or when nothing came.
    std::optional<uhid_event> next() {
        if (!readableWithin(_fds[1]))
            return std::nullopt;
        uhid_event event{};
        const ssize_t got = ::recv(_fds[1], &event, sizeof event, 0);
        if (got <= 0)
            return std::nullopt;
        return event;
    }

    // Whether the helper wrote something not read yet (or let go of the node); answers at once.
    bool hasEvent() const { return readableWithin(_fds[1], std::chrono::milliseconds(0)); }

    void write(const uhid_event& event) { (void)!::send(_fds[1], &event, sizeof event, MSG_NOSIGNAL); }

    // A report the host writes to the device, as the kernel hands it on.
    void hostWrites(const Bytes& data) {
        uhid_event event{};
        event.type = UHID_OUTPUT;
        event.u.output.size = static_cast<std::uint16_t>(data.size());
        event.u.output.rtype = UHID_OUTPUT_REPORT;
        std::memcpy(event.u.output.data, data.data(), data.size());
        write(event);
    }

    // The node goes away under the helper.
    void closeKernelSide() {
        ::close(_fds[1]);
        _fds[1] = -1;
    }

private:
    int _fds[2] = {-1, -1};
};

// The seats' sessions as a test sets them.
struct ListedSessions final : uhid_helper::LocalSessions {
    std::vector<uid_t> users;
    std::vector<uid_t> activeUsers() override { return users; }
};

// The helper serving one connection on a thread of its own, as the process that systemd starts would.
class HelperThread {
public:
    HelperThread(int connection, uhid_helper::LocalSessions& sessions, std::function<int()> openUhid) {
        _thread = std::thread([this, connection, &sessions, openUhid = std::move(openUhid)] {
            // As the helper's own main does: a peer that went away fails a write instead of ending the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            _result = uhid_helper::serveConnection(connection, sessions, openUhid);
        });
    }
    ~HelperThread() { join(); }
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    // The helper's answer once it is done.
    int join() {
        if (_thread.joinable())
            _thread.join();
        return _result;
    }

private:
    std::thread _thread;
    int _result = -1;
};

} // namespace zelvon::test
