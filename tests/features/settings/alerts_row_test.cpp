// The settings row "Alerts and access log" over a server that is not the demo: it counts the open alerts, opens the
// page, and the page lists the alerts with their sentences, settles them as the user answers, and shows the
// server's release log.
#include <QLabel>

#include "core/app_state/refresh_cycle.h"
#include "features/teams/activity_screen.h"
#include "settings_test_support.h"
#include "widgets/page_parts.h"

namespace zelvon {
namespace {

// The in-process server, but speaking as a real one: not the demo, and it keeps alerts and a release log.
class AlertingServer final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;

    std::vector<SecurityAlert> alerts;
    std::vector<ReleaseEntry> log;
    std::vector<std::pair<QString, bool>> resolved;

    bool isDemo() const override { return false; }
    QCoro::Task<std::vector<SecurityAlert>> securityAlerts(bool) override {
        // A copy: a named value given to co_return may be moved out under GCC 12.
        co_return std::vector<SecurityAlert>(alerts);
    }
    QCoro::Task<> resolveAlert(QString alertId, bool rotated) override {
        resolved.emplace_back(alertId, rotated);
        for (SecurityAlert& alert : alerts)
            if (alert.id == alertId)
                alert.open = false;
        co_return;
    }
    QCoro::Task<std::vector<ReleaseEntry>> releaseLog(std::optional<QString>) override {
        co_return std::vector<ReleaseEntry>(log);
    }
};

class AlertsRowTest : public test::SettingsScreenTest {
protected:
    std::shared_ptr<AlertingServer> server = std::make_shared<AlertingServer>(clock, Microseconds::zero());

    AlertsRowTest() { api = server; }

    static QStringList rowTitles(QWidget* card, const char* name) {
        QStringList out;
        for (SettingsRow* row : card->findChildren<SettingsRow*>(QString::fromLatin1(name)))
            if (row->isVisible())
                out << row->titleLabel()->text() + QStringLiteral(" | ") + row->textLabel()->text();
        return out;
    }
    // The alert's row once it shows (a settled alert makes the rows anew).
    SettingsRow* shownAlert(ActivityScreen* page, const QString& startsWith) {
        SettingsRow* found = nullptr;
        waitUntil([&] { return (found = alertRow(page, startsWith)) != nullptr; });
        EXPECT_NE(found, nullptr) << startsWith.toStdString();
        return found;
    }
    SettingsRow* alertRow(ActivityScreen* page, const QString& startsWith) {
        for (SettingsRow* row : page->findChildren<SettingsRow*>(QStringLiteral("alertRow")))
            if (row->isVisible() && row->titleLabel()->text().startsWith(startsWith))
                return row;
        return nullptr;
    }
};

TEST_F(AlertsRowTest, TheRowOpensTheAlertsWhichAreSettledAndTheReleaseLog) {
    const TimePoint raised = clock.now() - std::chrono::hours(2);
    const QString bank = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Bank login"));
    server->alerts = {
        {QStringLiteral("a1"), QStringLiteral("member_removed"), true, bank, QStringLiteral("Riley Chen"), raised,
         false},
        {QStringLiteral("a2"), QStringLiteral("ssh_certificates_outstanding"), true, bank, std::nullopt, raised, true},
        // Both words: read as a revoked device. The item is no longer in the vault.
        {QStringLiteral("a3"), QStringLiteral("device_revoked_due"), true, QStringLiteral("gone"), std::nullopt,
         std::nullopt, false},
        {QStringLiteral("a4"), QStringLiteral("member_removed"), false, bank, std::nullopt, std::nullopt, false},
    };
    server->log = {
        {bank, QStringLiteral("release"), true, raised, QStringLiteral("Maya Okafor"), QStringLiteral("Maya's laptop"),
         QStringLiteral("203.0.113.7")},
        {QStringLiteral("gone"), QStringLiteral("ssh_certificate"), false, raised, QString(), QString(), QString()},
    };
    show();
    test::runTask(state->part<RefreshCycle>().refresh(true));
    settle();
    auto* row = find<SettingsRow>("alertsRow");
    ASSERT_TRUE(row->isVisible());
    // Outside the demo the passkeys section shows too.
    EXPECT_TRUE(find<QWidget>("passkeysSection")->isVisible());
    EXPECT_EQ(row->textLabel()->text(), QStringLiteral("3 secrets should be changed."));

    row->activate();
    ActivityScreen* page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        page = scope->findChild<ActivityScreen*>(QStringLiteral("activityScreen"));
        return page && page->isVisible() && page->logState() == QLatin1String("loaded");
    }));
    settle();
    const QString at = ActivityScreen::when(raised);
    EXPECT_EQ(at, QDateTime::fromMSecsSinceEpoch(
                      std::chrono::duration_cast<std::chrono::milliseconds>(raised.time_since_epoch()).count())
                      .toLocalTime()
                      .toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    EXPECT_EQ(rowTitles(page, "alertRow"),
              QStringList({QStringLiteral("Riley Chen no longer has access but had received Bank login. | ") + at,
                           QStringLiteral("Someone who left still holds SSH certificates for Bank login. They run "
                                          "out on their own within the hour. | ") +
                               at,
                           QStringLiteral("A device that was revoked had received an item. | ")}));
    // The user manages no organization: only the personal log, without chips.
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("logChips"))->isVisible());
    EXPECT_EQ(rowTitles(page, "logEntryRow"),
              QStringList({QStringLiteral("Bank login · Maya Okafor on Maya's laptop | ") + at +
                               QStringLiteral(" · secret released · 203.0.113.7"),
                           QStringLiteral("an item · You | ") + at + QStringLiteral(" · SSH certificate")}));
    EXPECT_EQ(page->findChildren<Pill*>().size(), 1);

    // Changed already: settled as rotated, and the alert leaves the list.
    SettingsRow* alert1 = shownAlert(page, QStringLiteral("Riley Chen"));
    ASSERT_NE(alert1, nullptr);
    alert1->activate();
    QDialog* settling = dialog("settleAlertDialog");
    ASSERT_NE(settling, nullptr);
    EXPECT_EQ(settling->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Bank login"));
    settling->findChild<QPushButton*>(QStringLiteral("alreadyChangedButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return alertRow(page, QStringLiteral("Riley Chen")) == nullptr; }));
    EXPECT_EQ(snackText(), QStringLiteral("Alert settled"));

    // Only certificates went out: nothing to change, so only "Close" and "Dismiss"; closing settles nothing.
    SettingsRow* alert2 = shownAlert(page, QStringLiteral("Someone who left"));
    ASSERT_NE(alert2, nullptr);
    alert2->activate();
    settling = dialog("settleAlertDialog");
    ASSERT_NE(settling, nullptr);
    EXPECT_EQ(settling->findChild<QPushButton*>(QStringLiteral("alreadyChangedButton")), nullptr);
    settling->findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
    settle();
    SettingsRow* alert3 = shownAlert(page, QStringLiteral("Someone who left"));
    ASSERT_NE(alert3, nullptr);
    alert3->activate();
    dialog("settleAlertDialog")->findChild<QPushButton*>(QStringLiteral("dismissButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return alertRow(page, QStringLiteral("Someone who left")) == nullptr; }));

    // A deleted item is "This item" in the dialog.
    SettingsRow* alert4 = shownAlert(page, QStringLiteral("A device"));
    ASSERT_NE(alert4, nullptr);
    alert4->activate();
    settling = dialog("settleAlertDialog");
    ASSERT_NE(settling, nullptr);
    EXPECT_EQ(settling->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("This item"));
    settling->findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
    settle();

    EXPECT_EQ(server->resolved,
              (std::vector<std::pair<QString, bool>>{{QStringLiteral("a1"), true}, {QStringLiteral("a2"), false}}));
    page->goBack();
    ASSERT_TRUE(waitUntil([&] { return row->textLabel()->text() == QStringLiteral("1 secret should be changed."); }));
}

} // namespace
} // namespace zelvon
