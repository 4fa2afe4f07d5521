// The passkey services as boot starts them over a real application state on the demo server: the identity list
// reaches the operating system's side of "zelvon/passkeys", and the settings' security-key switch starts the key or
// says why it cannot.
#include "features/passkeys/passkey_provider.h"

#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "core/app_state/items_fixture.h"
#include "core/app_state/linux_security_key_state.h"
#include "features/passkeys/linux/security_key_settings.h"
#include "features/passkeys/passkeys.h"
#include "platform/method_channel.h"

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

TEST_F(PasskeyProviderTest, TheSettingsSwitchSaysWhyTheKeyCannotStart) {
    AppState& state = openItems();
    auto* provider = new PasskeyProvider(state, *program, u"/nonexistent/uhid"_s);
    SecurityKeySettingsCard card(state);
    card.show();
    auto* toggle = card.findChild<SettingsSwitchRow*>(u"securityKeySwitch"_s)->toggle();
    auto* status = card.findChild<QLabel*>(u"securityKeyStatus"_s);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(status->isHidden());
    EXPECT_FALSE(toggle->accessibleName().isEmpty());

    QTest::mouseClick(toggle, Qt::LeftButton);
    test::processEvents();
    EXPECT_TRUE(state.part<LinuxSecurityKeyState>().enabled());
    EXPECT_FALSE(state.part<LinuxSecurityKeyState>().running());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(status->text().startsWith(u"This computer has no /nonexistent/uhid."_s))
        << status->text().toStdString();

    QTest::mouseClick(toggle, Qt::LeftButton);
    test::processEvents();
    EXPECT_FALSE(state.part<LinuxSecurityKeyState>().enabled());
    EXPECT_FALSE(state.part<LinuxSecurityKeyState>().problem());
    EXPECT_TRUE(status->isHidden());
    (void)provider;
}

} // namespace
} // namespace zelvon
