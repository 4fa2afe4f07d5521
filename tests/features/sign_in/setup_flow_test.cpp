// From the root view: a first device of a new account is set up, shows its recovery code and opens the vault.
#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include "app/zelvon_app.h"
#include "setup_screens_support.h"
#include "widgets/accessibility.h"
#include "widgets/secret_field.h"

namespace zelvon::test {
namespace {

class SetupFlowTest : public SetupScreenTest {};

TEST_F(SetupFlowTest, AFirstDeviceGoesFromSetUpThroughItsRecoveryCodeToTheVault) {
    AppState& state = makeScreenState();
    signIn(state, QStringLiteral("Desk"));
    auto* root = new ZelvonApp(state, window.get());
    root->resize(800, 1200);
    root->show();
    root->refresh();
    processEvents();
    ASSERT_EQ(root->currentPage()->objectName(), QStringLiteral("deviceSetupScreen"));

    for (const char* name : {"masterPassword", "masterPasswordAgain"})
        child<SecretField>(root, name)->setText(kScreenMasterPassword);
    for (const char* name : {"localSecret", "localSecretAgain"})
        child<SecretField>(root, name)->setText(QStringLiteral("402917"));
    QTest::mouseClick(child<QPushButton>(root, "setupDeviceButton"), Qt::LeftButton);
    ASSERT_TRUE(afterBusyPause([&] {
        return root->currentPage() && root->currentPage()->objectName() == QStringLiteral("recoveryCodeScreen");
    }));

    const QString code = *state.recoveryCode;
    QWidget* page = root->currentPage();
    EXPECT_EQ(child(page, "recoveryCodeBox")->accessibleName(), QStringLiteral("Recovery code: ") + spellOut(code));
    child<QCheckBox>(page, "recoveryCodeSaved")->click();
    QTest::mouseClick(child<QPushButton>(page, "recoveryCodeDone"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return root->shownStage() == AppStage::ready; }));
    EXPECT_FALSE(state.recoveryCode.has_value());
    // The code opens the server's recovery copy of the account key the vault now holds.
    const AccountKeyCopies copies = runTask(server->accountKeyCopies());
    KeySet byCode = unwrapAccountKeyWithRecoveryCode(copies.recoveryCodeCopy->toStdString(), code, std::nullopt, "u1");
    EXPECT_EQ(byCode.box.id(), state.keyringData->account->box.id());
}

} // namespace
} // namespace zelvon::test
