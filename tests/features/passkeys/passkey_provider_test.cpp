// The passkey services as boot starts them over a real application state on the demo server: the identity list
// reaches the operating system's side of "zelvon/passkeys", and the settings' security-key switch starts the key or
// says why it cannot.
#include "features/passkeys/passkey_provider.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "core/app_state/items_fixture.h"
#include "core/app_state/linux_security_key_state.h"
#include "core/app_state/passkey_glue.h"
#include "features/passkeys/linux/security_key_settings.h"
#include "features/passkeys/passkeys.h"
#include "platform/method_channel.h"
#include "support/uhid_stand_in.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;
using test::runTask;

class PasskeyProviderTest : public test::ItemsFixture {
protected:
    PasskeyProviderTest() {
        native->connectPeer(program->port());
        program->connectPeer(native->port());
        nativeSide.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            calls.push_back(call);
            result.success();
        });
    }

    // Boot's start of the provider, through the slot the program installs.
    PasskeyProvider& start(AppState& state) {
        installPasskeyProvider(state, *program);
        state.bootServices.startPasskeyProvider();
        state.bootServices.startPasskeyProvider();
        EXPECT_EQ(state.findChildren<PasskeyProvider*>().size(), 1u);
        return *PasskeyProvider::of(state);
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const MethodCall& call : calls)
            out.push_back(call.method);
        return out;
    }

    std::unique_ptr<ChannelMessenger> native = std::make_unique<ChannelMessenger>();
    std::unique_ptr<ChannelMessenger> program = std::make_unique<ChannelMessenger>();
    MethodChannel nativeSide{*native, PasskeyProvider::channelName};
    std::vector<MethodCall> calls;
};

TEST_F(PasskeyProviderTest, PushesTheIdentityListAndClearsItOnSignOut) {
    AppState& state = openItems();
    start(state);
    test::processEvents();
    // An empty vault: nothing to show, so the list is cleared.
    EXPECT_EQ(methods(), std::vector<std::string>{"clearIdentities"});

    PasskeyInfo info;
    info.rpId = u"example.com"_s;
    info.credentialId = u"Y3JlZA"_s;
    info.userHandle = u"dXNlcg"_s;
    info.userDisplayName = u"Alice"_s;
    const VaultItem saved = runTask(state.part<PasskeyGlue>().savePasskey(info, Bytes{1, 2, 3}, std::nullopt));
    test::processEvents();
    ASSERT_EQ(methods(), (std::vector<std::string>{"clearIdentities", "replaceIdentities"}));
    const auto* list = std::get_if<ChannelList>(&calls[1].arguments);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const auto& identity = std::get<ChannelMap>((*list)[0]);
    EXPECT_EQ(*identity.find(std::string_view("kind")), ChannelValue("passkey"));
    EXPECT_EQ(*identity.find(std::string_view("recordId")), ChannelValue(saved.id.toStdString()));
    // No user name on the item: the passkey's display name stands in.
    EXPECT_EQ(*identity.find(std::string_view("userName")), ChannelValue("Alice"));

    runTask(state.part<UnlockLock>().logoutFromLock());
    test::processEvents();
    EXPECT_EQ(methods(), (std::vector<std::string>{"clearIdentities", "replaceIdentities", "clearIdentities"}));
}

TEST_F(PasskeyProviderTest, AnswersTheCredentialProvidersFillCalls) {
    AppState& state = openItems();
    start(state);
    const VaultItem site =
        runTask(saving(state).saveItem(ItemsFixture::login(u"Site"_s, u"pw"_s, u"https://site.example/login"_s)));
    runTask(saving(state).saveItem(ItemsFixture::login(u"Other"_s, u"pw"_s, u"https://other.example/"_s)));
    const auto call = [this](const char* method, ChannelValue arguments) {
        return runTask(nativeSide.call(method, std::move(arguments)));
    };
    const auto serviceMap = [](const char* type, const char* value) {
        return ChannelValue(ChannelMap{{"serviceType", type}, {"service", value}});
    };

    // A domain and an address that reach the same login list it once, with the first service.
    const ChannelValue logins = call(
        "logins", ChannelMap{{"services", ChannelList{serviceMap("domain", "site.example"), serviceMap("bogus", "x"),
                                                      serviceMap("url", "https://site.example/")}}});
    const auto& listed = std::get<ChannelList>(*std::get<ChannelMap>(logins).find(std::string_view("logins")));
    ASSERT_EQ(listed.size(), 1u);
    const auto& choice = std::get<ChannelMap>(listed[0]);
    EXPECT_EQ(*choice.find(std::string_view("recordId")), ChannelValue(site.id.toStdString()));
    EXPECT_EQ(*choice.find(std::string_view("serviceType")), ChannelValue("domain"));
    EXPECT_EQ(*choice.find(std::string_view("code")), ChannelValue(false));
    // Only logins with a code.
    const ChannelValue codes = call(
        "logins", ChannelMap{{"services", ChannelList{serviceMap("domain", "site.example")}}, {"codesOnly", true}});
    EXPECT_TRUE(std::get<ChannelList>(*std::get<ChannelMap>(codes).find(std::string_view("logins"))).empty());

    const auto refusal = [](const ChannelValue& answer) {
        const auto& map = std::get<ChannelMap>(answer);
        return std::pair(std::get<std::string>(*map.find(std::string_view("error"))),
                         std::get<std::string>(*map.find(std::string_view("message"))));
    };
    // A login that is not saved for the site never reaches the user verification.
    EXPECT_EQ(refusal(call("password", ChannelMap{{"recordId", site.id.toStdString()},
                                                  {"serviceType", "domain"},
                                                  {"service", "other.example"}})),
              std::pair(std::string("not_allowed"), std::string("This login is not saved for this site.")));
    // This desktop has no user verification of its own: the fill is refused as cancelled.
    EXPECT_EQ(refusal(call("password", ChannelMap{{"recordId", site.id.toStdString()},
                                                  {"serviceType", "domain"},
                                                  {"service", "site.example"}})),
              std::pair(std::string("not_allowed"), std::string("Cancelled.")));
    EXPECT_EQ(refusal(call("oneTimeCode", ChannelMap{{"recordId", site.id.toStdString()},
                                                     {"serviceType", "url"},
                                                     {"service", "https://site.example/"}})),
              std::pair(std::string("not_allowed"), std::string("This login has no verification code in Zelvon.")));

    runTask(state.part<UnlockLock>().logoutFromLock());
    EXPECT_EQ(refusal(call("logins", ChannelValue())),
              std::pair(std::string("locked"), std::string("Zelvon is locked. Unlock it to continue.")));
    EXPECT_THROW(call("unknown", ChannelValue()), MissingChannelHandler);
}

// Where the security-key service would listen: a socket of sequenced packets in a folder of the test.
struct KeyServiceSocket {
    QTemporaryDir folder;
    QString path = folder.filePath(u"uhid.sock"_s);
    int listener = -1;

    ~KeyServiceSocket() {
        if (listener >= 0)
            ::close(listener);
    }
    // The socket is there; with `listening` false nothing listens on it (a stopped socket unit).
    void create(bool listening) {
        listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            ASSERT_EQ(::listen(listener, 4), 0);
        } else {
            ::close(listener);
            listener = -1;
        }
    }
    // The connection the program made, as systemd hands it to the helper.
    int accept() const {
        return test::readableWithin(listener) ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
};

QString keyStatusText(SecurityKeySettingsCard& card) {
    return card.findChild<QLabel*>(u"securityKeyStatus"_s)->text();
}

TEST_F(PasskeyProviderTest, TheSettingsSwitchSaysWhyTheKeyCannotStart) {
    const uid_t me = ::getuid();
    const struct {
        const char* name;
        bool socket;
        bool listening;
        std::vector<uid_t> sessionUsers; // with a listener: who the helper finds at the screen
        int openError;                   // with a listener: why the helper cannot open the node
        QString status;                  // the start of what the card says
    } cases[] = {
        {"not installed", false, false, {}, 0, u"Zelvon's security-key service is not installed on this computer."_s},
        {"not running", true, false, {}, 0, u"Zelvon's security-key service is not running. Start it with sudo "_s},
        {"another user at the screen",
         true,
         true,
         {me + 1},
         0,
         u"Zelvon's security-key service refused this program. The security key serves only the user of the "
         u"active local session"_s},
        {"no uhid module",
         true,
         true,
         {me},
         ENOENT,
         u"This computer has no /dev/uhid. Load the kernel's uhid module (sudo modprobe uhid)"_s},
    };
    AppState& state = openItems();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyServiceSocket service;
        if (c.socket)
            service.create(c.listening);
        auto provider = std::make_unique<PasskeyProvider>(state, *program, service.path);
        SecurityKeySettingsCard card(state);
        card.show();
        auto* toggle = card.findChild<SettingsSwitchRow*>(u"securityKeySwitch"_s)->toggle();
        auto* status = card.findChild<QLabel*>(u"securityKeyStatus"_s);
        EXPECT_FALSE(toggle->isChecked());
        EXPECT_TRUE(status->isHidden());
        EXPECT_FALSE(toggle->accessibleName().isEmpty());

        QTest::mouseClick(toggle, Qt::LeftButton);
        std::unique_ptr<test::HelperThread> helper;
        test::ListedSessions sessions;
        sessions.users = c.sessionUsers;
        if (c.listening) {
            const int connection = service.accept();
            ASSERT_GE(connection, 0);
            helper = std::make_unique<test::HelperThread>(connection, sessions, [error = c.openError] {
                errno = error;
                return -1;
            });
        }
        EXPECT_TRUE(
            test::processEventsUntil([&] { return state.part<LinuxSecurityKeyState>().problem().has_value(); }));
        EXPECT_TRUE(state.part<LinuxSecurityKeyState>().enabled());
        EXPECT_FALSE(state.part<LinuxSecurityKeyState>().running());
        test::processEvents();
        EXPECT_TRUE(toggle->isChecked());
        EXPECT_TRUE(status->isVisible());
        EXPECT_TRUE(keyStatusText(card).startsWith(c.status)) << keyStatusText(card).toStdString();
        if (helper)
            helper->join();

        QTest::mouseClick(toggle, Qt::LeftButton);
        test::processEvents();
        EXPECT_FALSE(state.part<LinuxSecurityKeyState>().enabled());
        EXPECT_FALSE(state.part<LinuxSecurityKeyState>().problem());
        EXPECT_TRUE(status->isHidden());
        provider.reset();
    }
}

// The security key through the helper over a real socket: the host's INIT reaches the key's framing and its answer
// reaches the host; turning the key off destroys the device.
TEST_F(PasskeyProviderTest, TheKeyRunsThroughTheSecurityKeyService) {
    AppState& state = openItems();
    KeyServiceSocket service;
    service.create(true);
    new PasskeyProvider(state, *program, service.path);
    test::ListedSessions sessions;
    sessions.users = {::getuid()};
    test::UhidStandIn node;

    state.part<LinuxSecurityKeyState>().setEnabled(true);
    const int connection = service.accept();
    ASSERT_GE(connection, 0);
    test::HelperThread helper(connection, sessions, [&node] { return node.handOver(); });
    const auto created = node.next();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->type, UHID_CREATE2);
    EXPECT_TRUE(test::processEventsUntil([&] { return state.part<LinuxSecurityKeyState>().running(); }));
    EXPECT_FALSE(state.part<LinuxSecurityKeyState>().problem());

    // INIT on the broadcast channel with a nonce, as the host sends it: report number 0, then 64 bytes.
    Bytes init{0, 0xFF, 0xFF, 0xFF, 0xFF, ctaphid::init, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    init.resize(1 + ctaphid::packetSize, 0);
    node.hostWrites(init);
    ASSERT_TRUE(test::processEventsUntil([&] { return node.hasEvent(); }));
    const auto answer = node.next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->type, UHID_INPUT2);
    ASSERT_EQ(answer->u.input2.size, ctaphid::packetSize);
    const std::uint8_t* data = answer->u.input2.data;
    EXPECT_EQ(Bytes(data, data + 15), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, ctaphid::init, 0, 17, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Off: the program lets go of the connection and the helper destroys the device.
    state.part<LinuxSecurityKeyState>().setEnabled(false);
    test::processEvents();
    const auto destroyed = node.next();
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->type, UHID_DESTROY);
    EXPECT_EQ(helper.join(), 0);
    EXPECT_FALSE(state.part<LinuxSecurityKeyState>().running());
}

} // namespace
} // namespace zelvon
