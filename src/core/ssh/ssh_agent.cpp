/*
 * Serves one in-memory certificate identity over the SSH agent protocol, on one end of a private
 * socket pair. The constructor starts a thread that answers requests in turn, either listing the
 * identity or signing with it, while callers get duplicates of the other end. The thread uses the
 * identity and the agent socket until it exits, so destruction must stop it before closing that
 * socket.
 */
#include "core/ssh/ssh_agent.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvon {

namespace {

constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint8_t kAgentRequestIdentities = 11;
constexpr std::uint8_t kAgentIdentitiesAnswer = 12;
constexpr std::uint8_t kAgentSignRequest = 13;
constexpr std::uint8_t kAgentSignResponse = 14;
constexpr std::uint32_t kAgentMessageLimit = 256 * 1024;

bool agentReadAll(int fd, std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed, so a message cut off midway counts as failure too.
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool agentWriteAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t agentUint32(const std::uint8_t* p) {
    // Big-endian: bytes 0, 0, 1, 2 give 258. Widening before the shift keeps a high first byte out
    // of the sign bit.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Reads an SSH string at the offset; false when it runs past the end.
bool readAgentString(const Bytes& message, std::size_t& offset, ByteView& out) {
    if (offset + 4 > message.size())
        return false;
    const std::uint32_t length = agentUint32(message.data() + offset);
    offset += 4;
    // Subtracting cannot wrap, since offset is at most the size here. With 10 bytes and offset 5,
    // a length of 6 is refused.
    if (length > message.size() - offset)
        return false;
    out = ByteView(message.data() + offset, length);
    offset += length;
    return true;
}

// The length prefix covers the type byte as well: a bare failure becomes 0, 0, 0, 1, 5.
Bytes agentReply(std::uint8_t type, const Bytes& body) {
    Bytes payload;
    payload.reserve(body.size() + 1);
    payload.push_back(type);
    payload.insert(payload.end(), body.begin(), body.end());
    Bytes framed = sshString(payload);
    return framed;
}

} // namespace

SshIdentityAgent::SshIdentityAgent(std::shared_ptr<const SshCertificateIdentity> identity)
    : _identity(std::move(identity)) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    _agentSocket = pair[0];
    _clientSocket = pair[1];
    _thread = std::thread([this] { serve(); });
}

SshIdentityAgent::~SshIdentityAgent() {
    // Wakes a thread blocked in read; closing waits until after the join so the descriptor number
    // cannot be reused under it.
    if (_agentSocket >= 0)
        ::shutdown(_agentSocket, SHUT_RDWR);
    if (_thread.joinable())
        _thread.join();
    if (_agentSocket >= 0)
        ::close(_agentSocket);
    if (_clientSocket >= 0)
        ::close(_clientSocket);
}

int SshIdentityAgent::takeClientSocket() {
    if (_clientSocket < 0)
        return -1;
    // The caller owns and closes the duplicate. Ours stays open, so that close alone does not end
    // the thread.
    return ::fcntl(_clientSocket, F_DUPFD_CLOEXEC, 0);
}

void SshIdentityAgent::serve() {
    for (;;) {
        std::uint8_t header[4];
        if (!agentReadAll(_agentSocket, header, sizeof(header)))
            return;
        const std::uint32_t length = agentUint32(header);
        // Rejecting zero makes message[0] valid below, and the limit bounds the allocation. Either
        // case ends the service.
        if (length == 0 || length > kAgentMessageLimit)
            return;
        Bytes message(length);
        if (!agentReadAll(_agentSocket, message.data(), message.size()))
            return;
        Bytes reply;
        if (message[0] == kAgentRequestIdentities) {
            // A count of one, then the key blob and its comment.
            const Bytes body = concatBytes({ByteView(Bytes{0, 0, 0, 1}), sshString(_identity->publicKey()),
                                            sshString(asBytes("zelvon-certificate"))});
            reply = agentReply(kAgentIdentitiesAnswer, body);
        } else if (message[0] == kAgentSignRequest) {
            std::size_t offset = 1;
            ByteView key;
            ByteView data;
            bool signedOk = false;
            if (readAgentString(message, offset, key) && readAgentString(message, offset, data) &&
                equalBytes(key, _identity->publicKey())) {
                // An exception escaping the thread would terminate the process, so a failed
                // signature becomes a failure reply.
                try {
                    reply = agentReply(kAgentSignResponse, sshString(_identity->sign(data)));
                    signedOk = true;
                } catch (...) {
                    signedOk = false;
                }
            }
            if (!signedOk)
                reply = agentReply(kAgentFailure, {});
        } else {
            reply = agentReply(kAgentFailure, {});
        }
        if (!agentWriteAll(_agentSocket, reply.data(), reply.size()))
            return;
    }
}

} // namespace zelvon
