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
