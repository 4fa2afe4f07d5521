// The security key's helper without root: the program's connection is one end of a socket pair, the uhid node a
// stand-in of the kernel's side. What it writes to the node, what it relays each way, whom it refuses and which
// messages end the device. One test meets the real /dev/uhid and reads the device back through hidraw; it runs
// only as root on a kernel with uhid.
#include "uhid_helper/uhid_relay.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/uhid_wire.h"
#include "support/uhid_stand_in.h"

namespace zelvon {
namespace {

using test::HelperThread;
using test::ListedSessions;
using test::nextMessage;
using test::UhidStandIn;

// The FIDO usage page with a 64-byte input report and a 64-byte output report, as a security key declares it.
const Bytes kRelayExpectedDescriptor = {
    0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01,                                     // FIDO page, CTAPHID, application
    0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, // 64 input bytes
    0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, // 64 output bytes
    0xC0,
};

Bytes relayReport(std::uint8_t seed) {
    Bytes report(uhid_wire::reportSize);
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(seed + i);
    return report;
}

std::string relayText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The program's connection: [0] for the helper, [1] for the program.
struct RelayConnection {
    int fds[2] = {-1, -1};
    explicit RelayConnection(int type = SOCK_SEQPACKET) { ::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds); }
    ~RelayConnection() {
        for (const int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    void closeProgramSide() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    void send(const Bytes& message) const { ::send(fds[1], message.data(), message.size(), MSG_NOSIGNAL); }
};

TEST(UhidRelay, MakesTheFidoDeviceAndRelaysReportsBothWaysUntilTheProgramCloses) {
    ListedSessions sessions;
    sessions.users = {::getuid()};
    UhidStandIn node;
    RelayConnection connection;
    HelperThread helper(connection.fds[0], sessions, [&node] { return node.handOver(); });

    const auto create = node.next();
    ASSERT_TRUE(create);
    ASSERT_EQ(create->type, UHID_CREATE2);
    EXPECT_STREQ(reinterpret_cast<const char*>(create->u.create2.name), "Zelvon security key");
    EXPECT_EQ(create->u.create2.bus, 0x03); // USB
    EXPECT_EQ(create->u.create2.vendor, 0x1209u);
    EXPECT_EQ(create->u.create2.product, 0x5a56u);
    EXPECT_EQ(Bytes(create->u.create2.rd_data, create->u.create2.rd_data + create->u.create2.rd_size),
              kRelayExpectedDescriptor);
    EXPECT_EQ(nextMessage(connection.fds[1]), "ok");

    // The host's reports reach the program as 64 bytes, with or without the report number 0 in front.
    Bytes numbered{0};
    const Bytes first = relayReport(1);
    numbered.insert(numbered.end(), first.begin(), first.end());
    node.hostWrites(numbered);
    EXPECT_EQ(nextMessage(connection.fds[1]), relayText(first));
    node.hostWrites(relayReport(2));
    EXPECT_EQ(nextMessage(connection.fds[1]), relayText(relayReport(2)));

    // The device's other events: a request for a report is refused, the rest needs no answer.
    uhid_event started{};
    started.type = UHID_START;
    node.write(started);
    uhid_event asked{};
    asked.type = UHID_GET_REPORT;
    asked.u.get_report.id = 7;
    node.write(asked);
    const auto reply = node.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, UHID_GET_REPORT_REPLY);
    EXPECT_EQ(reply->u.get_report_reply.id, 7u);
    EXPECT_EQ(reply->u.get_report_reply.err, EIO);

    // The program's reports reach the host as input reports of 64 bytes.
    connection.send(relayReport(3));
    const auto input = node.next();
    ASSERT_TRUE(input);
    ASSERT_EQ(input->type, UHID_INPUT2);
    ASSERT_EQ(input->u.input2.size, uhid_wire::reportSize);
    EXPECT_EQ(Bytes(input->u.input2.data, input->u.input2.data + uhid_wire::reportSize), relayReport(3));

    // The end of the connection destroys the device and lets the node go.
    connection.closeProgramSide();
    const auto destroy = node.next();
    ASSERT_TRUE(destroy);
    EXPECT_EQ(destroy->type, UHID_DESTROY);
    EXPECT_FALSE(node.next());
    EXPECT_EQ(helper.join(), 0);
}

TEST(UhidRelay, ServesOnlyTheUserOfAnActiveLocalSession) {
    const uid_t me = ::getuid();
    const struct {
        const char* name;
        std::vector<uid_t> users;
        int socketType;
        std::string answer; // the start of what the program hears
    } cases[] = {
        {"nobody at the screen", {}, SOCK_SEQPACKET, "refused: Nobody is signed in at this computer's screen."},
        {"another user at the screen",
         {me + 1},
         SOCK_SEQPACKET,
         "refused: The security key serves only the user of the active local session, and user " + std::to_string(me) +
             " is not"},
        {"a stream instead of packets",
         {me},
         SOCK_STREAM,
         "refused: The security-key service takes local connections of sequenced packets only."},
        {"one of two seats", {me + 1, me}, SOCK_SEQPACKET, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListedSessions sessions;
        sessions.users = c.users;
        UhidStandIn node;
        RelayConnection connection(c.socketType);
        bool opened = false;
        HelperThread helper(connection.fds[0], sessions, [&] {
            opened = true;
            return node.handOver();
        });
        const auto answer = nextMessage(connection.fds[1]);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->substr(0, c.answer.size()), c.answer) << *answer;
        connection.closeProgramSide();
        const bool served = c.answer == "ok";
        EXPECT_EQ(helper.join(), served ? 0 : 1);
        // A refused peer never gets near the node.
        EXPECT_EQ(opened, served);
    }
}

TEST(UhidRelay, AMessageThatIsNotOneReportEndsTheDevice) {
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"one byte short", 63}, {"one byte over", 65}, {"a single byte", 1}, {"a large message", 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListedSessions sessions;
        sessions.users = {::getuid()};
        UhidStandIn node;
        RelayConnection connection;
        HelperThread helper(connection.fds[0], sessions, [&node] { return node.handOver(); });
        ASSERT_EQ(node.next()->type, UHID_CREATE2);
        ASSERT_EQ(nextMessage(connection.fds[1]), "ok");

        connection.send(Bytes(c.size, 0xAB));
        EXPECT_EQ(nextMessage(connection.fds[1]),
                  "failed: The program sent the security key a message that is not one 64-byte report.");
        // Nothing of it reached the host: the next thing on the node is the device's end.
        const auto next = node.next();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->type, UHID_DESTROY);
        EXPECT_EQ(helper.join(), 0);
    }
}

TEST(UhidRelay, TellsTheProgramWhyThereIsNoDevice) {
    const struct {
        const char* name;
        int error; // of opening the node; 0: it opens, and the device ends under the helper
        std::string text;
    } cases[] = {
        {"no uhid module", ENOENT,
         "failed: This computer has no /dev/uhid. Load the kernel's uhid module (sudo modprobe uhid), then turn the "
         "key on again."},
        {"no access", EACCES, "failed: The security-key service could not open /dev/uhid: Permission denied."},
        {"the node goes away", 0, "failed: The security key's device ended. Turn the key on again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListedSessions sessions;
        sessions.users = {::getuid()};
        UhidStandIn node;
        RelayConnection connection;
        HelperThread helper(connection.fds[0], sessions, [&node, error = c.error] {
            if (error == 0)
                return node.handOver();
            errno = error;
            return -1;
        });
        if (c.error == 0) {
            ASSERT_EQ(node.next()->type, UHID_CREATE2);
            ASSERT_EQ(nextMessage(connection.fds[1]), "ok");
            node.closeKernelSide();
        }
        EXPECT_EQ(nextMessage(connection.fds[1]), c.text);
        EXPECT_EQ(helper.join(), c.error == 0 ? 0 : 1);
    }
}

// The hidraw node of the device with this vendor and product, or empty.
std::string relayHidrawNode() {
    DIR* folder = ::opendir("/sys/class/hidraw");
    if (!folder)
        return {};
    std::string found;
    while (dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind("hidraw", 0) != 0)
            continue;
        std::ifstream uevent("/sys/class/hidraw/" + name + "/device/uevent");
        std::stringstream text;
        text << uevent.rdbuf();
        if (text.str().find("HID_ID=0003:00001209:00005A56") != std::string::npos &&
            text.str().find("HID_NAME=Zelvon security key") != std::string::npos)
            found = "/dev/" + name;
    }
    ::closedir(folder);
    return found;
}

TEST(UhidRelayOnTheKernel, TheDeviceReadsBackThroughHidraw) {
    if (::geteuid() != 0 || ::access("/dev/uhid", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and the kernel's /dev/uhid (uhid module)";
    ListedSessions sessions;
    sessions.users = {::getuid()};
    RelayConnection connection;
    HelperThread helper(connection.fds[0], sessions, [] { return ::open("/dev/uhid", O_RDWR | O_CLOEXEC); });
    ASSERT_EQ(nextMessage(connection.fds[1]), "ok");

    // The kernel makes the hidraw node of the new device on its own time: look for it a bounded number of times.
    std::string node;
    for (int attempt = 0; attempt < 200 && node.empty(); ++attempt) {
        node = relayHidrawNode();
        if (node.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_FALSE(node.empty()) << "no hidraw node for the device";
    int hidraw = -1;
    for (int attempt = 0; attempt < 200 && hidraw < 0; ++attempt) {
        hidraw = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (hidraw < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GE(hidraw, 0) << node;
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<__u32>(kRelayExpectedDescriptor.size());
    ASSERT_EQ(::ioctl(hidraw, HIDIOCGRDESC, &descriptor), 0);
    EXPECT_EQ(Bytes(descriptor.value, descriptor.value + kRelayExpectedDescriptor.size()), kRelayExpectedDescriptor);

    // The host writes an output report (number 0, then 64 bytes): the program gets the 64 bytes.
    Bytes written{0};
    const Bytes out = relayReport(9);
    written.insert(written.end(), out.begin(), out.end());
    ASSERT_EQ(::write(hidraw, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    EXPECT_EQ(nextMessage(connection.fds[1]), relayText(out));

    // The program's report is what the host reads.
    connection.send(relayReport(40));
    ASSERT_TRUE(test::readableWithin(hidraw));
    std::uint8_t read[128];
    const ssize_t got = ::read(hidraw, read, sizeof read);
    EXPECT_EQ(Bytes(read, read + std::max<ssize_t>(got, 0)), relayReport(40));
    ::close(hidraw);

    connection.closeProgramSide();
    EXPECT_EQ(helper.join(), 0);
}

} // namespace
} // namespace zelvon
