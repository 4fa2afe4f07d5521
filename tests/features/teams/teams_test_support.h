// What the Teams screens' tests share: the program's root view on the demo server, entered through the demo with
// its sample team, the Teams destination reached from the shell, and answers to the questions the screens ask.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "core/app_state/demo_seed.h"
#include "features/teams/teams_screen.h"
#include "features/vault/vault_test_support.h"
#include "widgets/settings_parts.h"

namespace zelvon::test {

class TeamsViewTest : public VaultViewTest {
protected:
    // The demo entered with its sample organization, then the Teams destination opened from the rail.
    TeamsScreen* openTeams() {
        bootRoot(QSize(1280, 900), true);
        enterDemo();
        if (HasFatalFailure())
            return nullptr;
        // Key maintenance after a change of membership runs at its pace for minutes of the test's clock; the idle
        // lock is not what these tests are about.
        state->setAutoLockMinutes(0);
        QTest::mouseClick(child<QAbstractButton>(root, "railDestination_teamsScreen"), Qt::LeftButton);
        auto* teams = root->findChild<TeamsScreen*>(QStringLiteral("teamsScreen"));
        EXPECT_TRUE(
            settleUntil([&] { return teams && teams->isVisible() && teams->shownBody() == QLatin1String("list"); }));
        return teams;
    }

    const Organization& sampleOrg() const {
        for (const Organization& organization : state->organizations)
            if (organization.name == demo_sample::organizationName)
                return organization;
        throw std::logic_error("the sample organization is not listed");
    }
    const Member& sampleMember(const QString& name) const {
        for (const Member& member : sampleOrg().members)
            if (member.name == name)
                return member;
        throw std::logic_error("no such member");
    }

    // The visible dialog with the object name, once it shows.
    QDialog* shownDialog(const char* name) {
        QDialog* shown = nullptr;
        settleUntil([&] {
            shown = nullptr;
            for (QDialog* found : root->window()->findChildren<QDialog*>(QString::fromLatin1(name)))
                if (found->isVisible())
                    shown = found;
            return shown != nullptr;
        });
        return shown;
    }

    // The visible dialog with the object name now, without waiting.
    QDialog* visibleDialog(const char* name) const {
        for (QDialog* found : root->window()->findChildren<QDialog*>(QString::fromLatin1(name)))
            if (found->isVisible())
                return found;
        return nullptr;
    }

    // Answers the confirmation (or cancels it); answers its title and message, one per line.
    QString answerConfirm(bool accept = true) {
        QDialog* asked = shownDialog("confirmDialog");
        EXPECT_NE(asked, nullptr);
        if (!asked)
            return QString();
        const QString text = asked->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text() + QLatin1Char('\n') +
                             asked->findChild<QLabel*>(QStringLiteral("dialogMessage"))->text();
        QTest::mouseClick(
            asked->findChild<QPushButton*>(accept ? QStringLiteral("confirmButton") : QStringLiteral("cancelButton")),
            Qt::LeftButton);
        return text;
    }

    // Types the PIN into the local-password prompt and confirms.
    void answerPin(const QString& pin = kVaultTestPin) {
        QDialog* asked = shownDialog("localPasswordDialog");
        ASSERT_NE(asked, nullptr);
        asked->findChild<SecretField*>(QStringLiteral("localPasswordField"))->setText(pin);
        QTest::mouseClick(asked->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    }

    // Waits for the snack bar to show the text; names what it showed instead when it does not.
    bool messageShown(const QString& text) {
        QString last;
        const bool shown = settleUntil([&] {
            for (SnackBar* bar : root->window()->findChildren<SnackBar*>(QStringLiteral("snackBar")))
                if (bar->isVisible()) {
                    last = bar->text();
                    if (last == text)
                        return true;
                }
            return false;
        });
        if (!shown)
            ADD_FAILURE() << "the message shown last: " << last.toStdString();
        return shown;
    }
};

} // namespace zelvon::test
