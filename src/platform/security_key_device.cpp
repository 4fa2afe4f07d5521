/*
 * Links the program to the security-key service over a local packet socket. `connectTo` opens the
 * socket and sorts connection errors by kind; the object then reads messages whenever the notifier
 * fires. The service must send its ready text before reports may pass in either direction. A
 * refusal, a failure, a closed connection or an unexpected message leads to `end`, which closes
 * the socket and reports why. Both callbacks may destroy the device, and this shapes the order of
 * steps in the reading code.
 */
#include "platform/security_key_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QPointer>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelvon {

namespace {

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

} // namespace

std::unique_ptr<SecurityKeyDevice> SecurityKeyDevice::connectTo(OnReport onReport, OnStatus onStatus,
                                                                SecurityKeyFailure* failure, const QString& socketPath,
                                                                QObject* parent) {
    const auto fail = [failure](SecurityKeyFailure::Kind kind, QString detail) {
        if (failure)
            *failure = SecurityKeyFailure{kind, std::move(detail)};
        return nullptr;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    // The comparison keeps one byte for the closing zero: with Linux's 108-byte sun_path, 107
    // bytes fit and 108 are refused. The zeroed address supplies that byte.
    if (path.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path)
        return fail(SecurityKeyFailure::other, QStringLiteral("The socket path is too long."));
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));

    // SOCK_SEQPACKET keeps message boundaries, so one recvmsg yields one whole message and no
    // framing is needed.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(SecurityKeyFailure::other, errorText(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved at once, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        // No socket file means the service is not installed; a file that nobody listens on refuses
        // the connection, so the service is installed but not running.
        switch (error) {
        case ENOENT:
        case ENOTDIR:
            return fail(SecurityKeyFailure::notInstalled, errorText(error));
        case ECONNREFUSED:
            return fail(SecurityKeyFailure::notRunning, errorText(error));
        default:
            return fail(SecurityKeyFailure::other, errorText(error));
        }
    }
    return std::unique_ptr<SecurityKeyDevice>(
        new SecurityKeyDevice(fd, std::move(onReport), std::move(onStatus), parent));
}

SecurityKeyDevice::SecurityKeyDevice(int fd, OnReport onReport, OnStatus onStatus, QObject* parent)
    : QObject(parent)
    , _fd(fd)
    , _onReport(std::move(onReport))
    , _onStatus(std::move(onStatus)) {
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { readMessages(); });
}

SecurityKeyDevice::~SecurityKeyDevice() {
    // The notifier must stop watching the descriptor before it is closed. It is a child object and
    // is deleted later, by QObject's destructor.
    _notifier->setEnabled(false);
    if (_fd >= 0)
        ::close(_fd);
}

bool SecurityKeyDevice::send(const Bytes& report) {
    if (_fd < 0 || !_ready)
        return false;
    // The packet always has the full report size: a shorter report is filled up with zeros, a
    // longer one is cut. False also covers a full socket buffer, since the send does not wait.
    std::uint8_t packet[uhid_wire::reportSize] = {};
    std::memcpy(packet, report.data(), std::min(report.size(), sizeof packet));
    return ::send(_fd, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof packet);
}

void SecurityKeyDevice::readMessages() {
    // Becomes null when a callback deletes the device. The loop tests it before `_fd`, so no
    // member of a deleted object is read.
    QPointer<SecurityKeyDevice> self(this);
    // Reads are bounded by the longest status text; a longer message shows as cut.
    char buffer[uhid_wire::maxStatusText + 1];
    while (self && _fd >= 0) {
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(_fd, &message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got < 0) {
            end({SecurityKeyFailure::other, errorText(errno)});
            return;
        }
        if (got == 0) {
            // The service went without a word: it is not running as it should.
            end({SecurityKeyFailure::notRunning, QString()});
            return;
        }
        const std::size_t size = std::size_t(got);
        // Reports are told from status texts by length alone. The truncation flag rules out a
        // longer message that was merely cut to fit the buffer.
        if (size == uhid_wire::reportSize && (message.msg_flags & MSG_TRUNC) == 0) {
            if (!_ready) {
                end({SecurityKeyFailure::other, QStringLiteral("The security-key service sent a report first.")});
                return;
            }
            _onReport(ByteView(reinterpret_cast<const std::uint8_t*>(buffer), size));
            continue;
        }
        const std::string_view text(buffer, size);
        // Accepted once; a second ready text falls through to the unexpected-message ending below.
        if (!_ready && text == uhid_wire::readyText) {
            _ready = true;
            _onStatus(std::nullopt);
            continue;
        }
        if (startsWith(text, uhid_wire::refusedPrefix)) {
            end({SecurityKeyFailure::refused, QString::fromUtf8(text.substr(uhid_wire::refusedPrefix.size()))});
            return;
        }
        if (startsWith(text, uhid_wire::failedPrefix)) {
            end({SecurityKeyFailure::failed, QString::fromUtf8(text.substr(uhid_wire::failedPrefix.size()))});
            return;
        }
        end({SecurityKeyFailure::other, QStringLiteral("The security-key service answered in a way this program "
                                                       "does not understand.")});
        return;
    }
}

// Callers return straight after this, since the status callback may have deleted the object. With
// `_fd` at -1, the destructor does not close the descriptor again and `send` answers false.
void SecurityKeyDevice::end(SecurityKeyFailure failure) {
    _ready = false;
    _notifier->setEnabled(false);
    ::close(_fd);
    _fd = -1;
    // Last: whoever holds the device may let it go here.
    _onStatus(failure);
}

} // namespace zelvon
