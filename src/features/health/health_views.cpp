/*
 * Draws the health card of the settings and carries out a flip of its breach-check switch. A flip
 * runs setBreachCheck, which asks before turning on, stores the choice through HealthScan and then
 * calls _refresh. The stored setting decides what the switch shows outside the demo, so a declined
 * question puts it back. The AppState comes from the watch and can be missing, which _refresh
 * accepts by showing the switch as off.
 */
#include "features/health/health_views.h"

#include <QPointer>

#include "core/app_state/health_scan.h"
#include "features/health/vault_health_screen.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/health_parts.h"

namespace zelvon {

// ---- VaultHealthSettingsCard ----

VaultHealthSettingsCard::VaultHealthSettingsCard(QWidget* parent)
    : SettingsCard(parent)
    , _watch(new HealthWatch(this, [this] { _refresh(); }))
    , _open(new SettingsRow(Icon::shield, QStringLiteral("Vault health"),
                            QStringLiteral("Weak, reused, old and breached passwords."), this))
    , _switch(new SettingsSwitchRow(Icon::search, QStringLiteral("Check passwords against known breaches"), QString(),
                                    this)) {
    setObjectName(QStringLiteral("vaultHealthCard"));
    _open->setObjectName(QStringLiteral("vaultHealthRow"));
    _open->setAction([this] { startViewTask(this, openVaultHealth(this)); });
    addRow(_open);
    addDivider();
    _switch->setObjectName(QStringLiteral("breachCheckRow"));
    connect(_switch, &SettingsSwitchRow::toggled, this, [this](bool on) { startViewTask(this, setBreachCheck(on)); });
    addRow(_switch);
    _refresh();
}

// The constructor's _refresh already tries to attach. This tries again when the card is shown and
// redraws if a state turns up now; with a state already in hand it does nothing more.
void VaultHealthSettingsCard::showEvent(QShowEvent* event) {
    SettingsCard::showEvent(event);
    if (!_watch->state() && _watch->attach())
        _refresh();
}

QCoro::Task<> VaultHealthSettingsCard::setBreachCheck(bool on) {
    AppState* state = _watch->attach();
    if (!state)
        co_return;
    // The card can be destroyed while the question or the saving is pending, so self is tested
    // after each wait before a member is touched.
    QPointer<VaultHealthSettingsCard> self = this;
    if (on) {
        const QString host = QString::fromLatin1(kBreachRangeHost);
        const QString message =
            QStringLiteral("Each password is hashed (SHA-1) on this device and only the first 5 characters of that "
                           "hash are sent to Have I Been Pwned (") +
            host +
            QStringLiteral("). It replies with hundreds of hash endings that start the same way and the match is made "
                           "on this device, so the service never learns the password or which account it belongs to. "
                           "Nothing else is sent: no e-mail address, no item name, no cookies.\n\nIt is only used "
                           "when you start a vault health scan or press \"Check for breaches\" in the item editor. "
                           "Your master and local passwords are never checked.");
        auto asking = confirm(this, QStringLiteral("Turn on"), message,
                              QStringLiteral("Check passwords against known breaches?"), false);
        const bool confirmed = co_await asking;
        if (!self)
            co_return;
        if (!confirmed) {
            // The user's flip has already moved the switch; _refresh sets it back to the stored
            // value, which has not changed.
            _refresh();
            co_return;
        }
    }
    auto setting = state->part<HealthScan>().setBreachCheckEnabled(on);
    co_await setting;
    if (self)
        _refresh();
}

void VaultHealthSettingsCard::_refresh() {
    AppState* state = _watch->attach();
    // Without a state, demo is false: the switch shows off, stays enabled and has the ordinary
    // text. In the demo it shows on whatever is stored, and cannot be flipped.
    const bool demo = state && state->isDemo();
    _switch->setText(demo ? QStringLiteral("In the demo, breach results are simulated on this device and nothing is "
                                           "sent.")
                          : QStringLiteral("Off by default. When on, the first 5 characters of each password's SHA-1 "
                                           "hash are sent to Have I Been Pwned (") +
                                QString::fromLatin1(kBreachRangeHost) + QStringLiteral("); nothing else."));
    _switch->setChecked(demo || (state && state->part<HealthScan>().breachCheckEnabled()));
    _switch->setEnabled(!demo);
}

} // namespace zelvon
