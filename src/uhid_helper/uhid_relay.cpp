/*
 * Serves one connection from check to clean-up. serveConnection lets refusalFor judge the peer
 * before the uhid node is opened, creates the device, announces it and then stays in relayReports.
 * That loop polls both descriptors and passes each ready one to fromDevice or fromProgram, whose
 * Step says whether to go on or how the relay ended. Status texts and reports share the same
 * connection and are told apart by their size.
 */
#include "uhid_helper/uhid_relay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <linux/uhid.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/uhid_wire.h"

namespace zelvon::uhid_helper {

namespace {

// Size 8 bits times count 64 makes 64 bytes in each direction. There is no report ID item, so
// reports carry no number of their own. The host parses reports by this table, so its counts must
// agree with kReport.
constexpr std::uint8_t kFidoReportDescriptor[] = {
    0x06, 0xD0, 0xF1, // usage page FIDO alliance
    0x09, 0x01,       // usage CTAPHID
    0xA1, 0x01,       // collection application
    0x09, 0x20,       //   usage input report data
    0x15, 0x00,       //   logical minimum 0
    0x26, 0xFF, 0x00, //   logical maximum 255
    0x75, 0x08,       //   report size 8
    0x95, 0x40,       //   report count 64
    0x81, 0x02,       //   input (data, variable, absolute)
    0x09, 0x21,       //   usage output report data
    0x15, 0x00,       //   logical minimum 0
    0x26, 0xFF, 0x00, //   logical maximum 255
    0x75, 0x08,       //   report size 8
    0x95, 0x40,       //   report count 64
    0x91, 0x02,       //   output (data, variable, absolute)
    0xC0,             // end collection
};

constexpr std::size_t kReport = uhid_wire::reportSize;

void logLine(const std::string& text) {
    std::fprintf(stderr, "zelvon-uhid-helper: %s\n", text.c_str());
}

// One status text to the program, cut to the longest the program reads.
void sendStatus(int connection, std::string_view prefix, std::string_view sentence) {
    std::string text(prefix);
    text.append(sentence);
    // The cut comes before the size check below, because cutting can itself produce a text of
    // exactly kReport bytes.
    text.resize(std::min(text.size(), uhid_wire::maxStatusText));
    // A status text is never a report's size: the program would read it as one.
    if (text.size() == kReport)
        text.push_back(' ');
    (void)!::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string systemError(int error) {
    return std::strerror(error);
}

// Writes one whole event, trying again when a signal interrupts. A short write counts as failure.
// After a failed write errno is still set, and serveConnection reads it for its message when
// createDevice fails.
bool writeEvent(int uhid, const uhid_event& event) {
    for (;;) {
        const ssize_t written = ::write(uhid, &event, sizeof event);
        if (written < 0 && errno == EINTR)
            continue;
        return written == ssize_t(sizeof event);
    }
}

bool createDevice(int uhid) {
    // The zeroed event supplies the terminator of the name, which is copied without one, and
    // leaves the fields not set here empty.
    uhid_event create{};
    create.type = UHID_CREATE2;
    std::memcpy(create.u.create2.name, deviceName, std::strlen(deviceName));
    create.u.create2.rd_size = sizeof kFidoReportDescriptor;
    std::memcpy(create.u.create2.rd_data, kFidoReportDescriptor, sizeof kFidoReportDescriptor);
    create.u.create2.bus = deviceBus;
    create.u.create2.vendor = deviceVendor;
    create.u.create2.product = deviceProduct;
    return writeEvent(uhid, create);
}

void destroyDevice(int uhid) {
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    (void)writeEvent(uhid, destroy);
}

enum class Step { goOn, connectionClosed, badMessage, deviceFailed };

// One event of the device: an output report goes to the program; requests for reports are refused, as a FIDO
// key has none; the rest (start, stop, open, close) needs nothing.
Step fromDevice(int connection, int uhid) {
    // Zeroed first, so that an event shorter than the structure reads as zeros in its missing
    // part.
    uhid_event event{};
    const ssize_t got = ::read(uhid, &event, sizeof event);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return Step::goOn;
    if (got <= 0)
        return Step::deviceFailed;
    // Too short to hold even the type, so there is nothing to choose a case by.
    if (std::size_t(got) < sizeof event.type)
        return Step::goOn;
    switch (event.type) {
    case UHID_OUTPUT: {
        const std::uint8_t* data = event.u.output.data;
        // The size comes from the event, so it is limited to the data array before anything is
        // copied.
        std::size_t size = std::min<std::size_t>(event.u.output.size, sizeof event.u.output.data);
        // Reports without numbers arrive with the report number 0 in front of them.
        if (size == kReport + 1 && data[0] == 0) {
            // For example, 65 bytes starting with 0 become the 64 after it. A 64-byte report that
            // starts with 0 is left whole, since the size is tested too.
            ++data;
            --size;
        }
        // A shorter report is filled up with zeros and a longer one is cut, so the program
        // receives exactly kReport bytes each time.
        std::uint8_t report[kReport] = {};
        std::memcpy(report, data, std::min(size, kReport));
        if (::send(connection, report, sizeof report, MSG_NOSIGNAL) != ssize_t(sizeof report))
            return Step::connectionClosed;
        return Step::goOn;
    }
    case UHID_GET_REPORT: {
        // The kernel keeps the requester waiting for a reply until a time-out, so a refusal has to
        // be sent as well. The id is copied from the request because the kernel matches replies by
        // it.
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        return writeEvent(uhid, reply) ? Step::goOn : Step::deviceFailed;
    }
    case UHID_SET_REPORT: {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        return writeEvent(uhid, reply) ? Step::goOn : Step::deviceFailed;
    }
    default:
        return Step::goOn;
    }
}

// One message of the program: exactly one input report for the host.
Step fromProgram(int connection, int uhid) {
    // One byte more than a report, so that a longer message shows as cut.
    std::uint8_t buffer[kReport + 1];
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Does not block even if poll reported the socket ready and nothing can be read after all; the
    // loop then simply polls again.
    const ssize_t got = ::recvmsg(connection, &message, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return Step::goOn;
    if (got <= 0)
        return Step::connectionClosed;
    // With 64-byte reports, a 65-byte message just fills the buffer and fails on its size, a
    // 66-byte one sets MSG_TRUNC, and a 63-byte one fails on its size too.
    if ((message.msg_flags & MSG_TRUNC) != 0 || std::size_t(got) != kReport) {
        sendStatus(connection, uhid_wire::failedPrefix,
                   "The program sent the security key a message that is not one 64-byte report.");
        return Step::badMessage;
    }
    uhid_event input{};
    input.type = UHID_INPUT2;
    input.u.input2.size = kReport;
    std::memcpy(input.u.input2.data, buffer, kReport);
    return writeEvent(uhid, input) ? Step::goOn : Step::deviceFailed;
}

} // namespace

std::span<const std::uint8_t> fidoReportDescriptor() {
    return kFidoReportDescriptor;
}

std::optional<std::string> refusalFor(int connection, LocalSessions& sessions) {
    int domain = 0;
    int type = 0;
    socklen_t size = sizeof domain;
    const bool domainKnown = ::getsockopt(connection, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0;
    // getsockopt overwrites the size with the length it stored, so it is set anew before each
    // call.
    size = sizeof type;
    const bool typeKnown = ::getsockopt(connection, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
    // Sequenced packets keep message boundaries, on which the relay depends: one receive is one
    // message, with no reassembly of reports.
    if (!domainKnown || !typeKnown || domain != AF_UNIX || type != SOCK_SEQPACKET)
        return "The security-key service takes local connections of sequenced packets only.";
    // These are the credentials the kernel recorded when the connection was made, not something
    // the peer states in a message.
    ucred peer{};
    size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return "The security-key service could not tell which user connected.";
    const std::vector<uid_t> users = sessions.activeUsers();
    if (users.empty())
        return "Nobody is signed in at this computer's screen. The security key serves only the user of the active "
               "local session.";
    if (std::find(users.begin(), users.end(), peer.uid) == users.end())
        return "The security key serves only the user of the active local session, and user " +
               std::to_string(peer.uid) + " is not signed in at this computer's screen now.";
    return std::nullopt;
}

RelayEnd relayReports(int connection, int uhid) {
    pollfd watched[2] = {{connection, POLLIN, 0}, {uhid, POLLIN, 0}};
    for (;;) {
        watched[0].revents = 0;
        watched[1].revents = 0;
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return RelayEnd::deviceFailed;
        }
        Step step = Step::goOn;
        // The device is served first, and waiting events are read before an error or hang-up on
        // the node is acted on.
        if ((watched[1].revents & POLLIN) != 0)
            step = fromDevice(connection, uhid);
        else if ((watched[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            step = Step::deviceFailed;
        // Errors and hang-ups go to fromProgram as well, where the receive returns what is still
        // queued, or else zero or an error, which ends the relay as connectionClosed. The step is
        // skipped when the device side has already ended the relay, so that its result is not
        // overwritten.
        if (step == Step::goOn && (watched[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0)
            step = fromProgram(connection, uhid);
        switch (step) {
        case Step::goOn:
            break;
        case Step::connectionClosed:
            return RelayEnd::connectionClosed;
        case Step::badMessage:
            return RelayEnd::badMessage;
        case Step::deviceFailed:
            return RelayEnd::deviceFailed;
        }
    }
}

int serveConnection(int connection, LocalSessions& sessions, const std::function<int()>& openUhid) {
    if (const auto refusal = refusalFor(connection, sessions)) {
        logLine("refused a connection: " + *refusal);
        sendStatus(connection, uhid_wire::refusedPrefix, *refusal);
        return 1;
    }
    const int uhid = openUhid();
    if (uhid < 0) {
        // Saved at once, since building the text may change errno.
        const int error = errno;
        const std::string reason =
            error == ENOENT ? std::string("This computer has no /dev/uhid. Load the kernel's uhid module (sudo "
                                          "modprobe uhid), then turn the key on again.")
                            : "The security-key service could not open /dev/uhid: " + systemError(error) + ".";
        logLine(reason);
        sendStatus(connection, uhid_wire::failedPrefix, reason);
        return 1;
    }
    if (!createDevice(uhid)) {
        const std::string reason = "The security-key service could not make the device: " + systemError(errno) + ".";
        logLine(reason);
        sendStatus(connection, uhid_wire::failedPrefix, reason);
        ::close(uhid);
        return 1;
    }
    // Sent only after the device was created, and before the relay starts, so it precedes any
    // report on the connection.
    sendStatus(connection, {}, uhid_wire::readyText);
    const RelayEnd end = relayReports(connection, uhid);
    // Only this ending still needs a text: after a bad message fromProgram has already sent one,
    // and a closed connection has no reader.
    if (end == RelayEnd::deviceFailed)
        sendStatus(connection, uhid_wire::failedPrefix, "The security key's device ended. Turn the key on again.");
    destroyDevice(uhid);
    ::close(uhid);
    return 0;
}

} // namespace zelvon::uhid_helper
