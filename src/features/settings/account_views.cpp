/*
 * Turns server state and server refusals about the account into what the user reads on the
 * settings card. Both tiles follow one cycle: the first show starts load(), which awaits fetch()
 * and then calls refresh() to rebuild the text and pill from the stored value; the row's action
 * opens the matching screen, and load() runs again once that screen's task ends. Failure sentences
 * are layered: accountEmailError tries its own cases before accountSecurityError, which in turn
 * falls back to describeError. QR drawing takes two steps: qrModules() builds a matrix once at
 * construction, and paintEvent() only scales it.
 */
#include "features/settings/account_views.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <qrencode.h>

#include "base/counted_words.h"
#include "core/api/api_exception.h"
#include "core/app_state/account_security.h"
#include "features/settings/email_screen.h"
#include "features/settings/master_password.h"
#include "features/settings/two_factor_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/theme.h"

namespace zelvon {

QString twoFactorDuration(std::int64_t seconds) {
    // Zero and negative values also take this branch, so the minute arithmetic below starts at 60.
    if (seconds < 60)
        return countedWords(seconds, u"second");
    // Adding 59 before the integer division rounds up: 60 gives 119 / 60 = 1, and 61 gives 120 /
    // 60 = 2, so the user is not told to come back too early.
    const std::int64_t minutes = (seconds + 59) / 60;
    return minutes == 1 ? QStringLiteral("1 minute") : QString::number(minutes) + QStringLiteral(" minutes");
}

QString twoFactorCodesLeft(std::int64_t count) {
    if (count == 1)
        return QStringLiteral("1 sign-in recovery code left.");
    return QString::number(count) + QStringLiteral(" sign-in recovery codes left.");
}

QString accountSecurityError(const std::exception_ptr& failure) {
    try {
        // Rethrowing is how the type behind the pointer is found out. The pointer must not be
        // null, since std::rethrow_exception has no defined behaviour for that.
        std::rethrow_exception(failure);
    } catch (const ApiException& error) {
        // An error without a code becomes an empty string, which matches none of the cases and so
        // reaches the general sentence.
        const std::string code = error.code().value_or(std::string());
        if (code == "two_factor_locked")
            return QStringLiteral("Too many wrong passwords or codes. Try again ") +
                   (error.retryAfter() ? QStringLiteral("in ") + twoFactorDuration(*error.retryAfter())
                                       : QStringLiteral("later")) +
                   QStringLiteral(".");
        if (code == "invalid_password")
            return QStringLiteral("That login password is not correct.");
        if (code == "invalid_two_factor_code")
            return QStringLiteral(
                "That code is not valid. Check that the clock on the device running your authenticator is right.");
    } catch (...) {
    }
    // Reached by other exception types, which the empty handler swallows, and by an ApiException
    // with a code not listed above. The original pointer is still intact, so describeError sees
    // the full failure.
    return describeError(failure);
}

QString accountEmailError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& error) {
        const std::string code = error.code().value_or(std::string());
        if (code == "too_many_requests") {
            const QString start = QStringLiteral("An email was sent recently. Check your inbox, or try again ");
            if (!error.retryAfter())
                return start + QStringLiteral("later.");
            // Unlike twoFactorDuration, this wait is never given in seconds: 30 gives 89 / 60 = 1
            // and 0 gives 59 / 60 = 0, and both read "1 minute". 150 gives 209 / 60 = 3, so "3
            // minutes".
            const std::int64_t minutes = (*error.retryAfter() + 59) / 60;
            return start + QStringLiteral("in ") +
                   (minutes > 1 ? QString::number(minutes) + QStringLiteral(" minutes") : QStringLiteral("1 minute")) +
                   QStringLiteral(".");
        }
        if (code == "validation_failed") {
            // Only a message for the "email" field is used here. A validation failure about other
            // fields leaves the handler and is worded by accountSecurityError.
            const auto found = error.fieldErrors().find(QStringLiteral("email"));
            if (found != error.fieldErrors().end())
                return found->second;
        }
    } catch (...) {
    }
    return accountSecurityError(failure);
}

BusyButton::BusyButton(const QString& label, QWidget* parent)
    : QPushButton(label, parent)
    , _label(label)
    , _ring(new QProgressBar(this)) {
    // The text is emptied while busy, so the minimum size keeps the button from shrinking to
    // nothing around the ring.
    setMinimumSize(64, 40);
    setAccessibleName(label);
    auto* inside = new QHBoxLayout(this);
    inside->setContentsMargins(margins(space::s, space::none));
    // An equal minimum and maximum puts a QProgressBar into its indeterminate mode, which needs no
    // progress value.
    _ring->setRange(0, 0);
    _ring->setTextVisible(false);
    _ring->setFixedSize(18, 4);
    _ring->setAccessibleName(label + QStringLiteral(": working"));
    _ring->hide();
    inside->addStretch(1);
    inside->addWidget(_ring);
    inside->addStretch(1);
}

void BusyButton::setLabel(const QString& label) {
    _label = label;
    _ring->setAccessibleName(label + QStringLiteral(": working"));
    // Reapplying the current state puts the new label on an idle button at once. On a busy one
    // only the accessible name changes, and the visible text follows with setBusy(false).
    setBusy(_busy);
}

void BusyButton::setBusy(bool busy) {
    _busy = busy;
    setText(busy ? QString() : _label);
    setAccessibleName(busy ? _label + QStringLiteral(": working") : _label);
    _ring->setVisible(busy);
}

std::vector<std::vector<bool>> qrModules(const char* utf8) {
    std::vector<std::vector<bool>> modules;
    // Version 0 lets libqrencode pick the smallest symbol that fits. It returns null on failure,
    // for example when the text is too long, and the matrix then stays empty.
    QRcode* code = QRcode_encodeString8bit(utf8, 0, QR_ECLEVEL_M);
    if (!code)
        return modules;
    const int width = code->width;
    modules.assign(static_cast<std::size_t>(width), std::vector<bool>(static_cast<std::size_t>(width), false));
    // The library stores one byte per module, row after row, and only the lowest bit says whether
    // the module is dark; the other bits describe its role in the symbol and must be masked off.
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            modules[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = code->data[y * width + x] & 1;
    // The symbol belongs to the caller, so it is released here once its modules have been copied.
    QRcode_free(code);
    return modules;
}

std::vector<std::vector<bool>> qrModules(const QString& text) {
    // The named array keeps the bytes alive for the whole call, as constData() only points into
    // it. The encoder stops at the first NUL, so text after an embedded one would be left out.
    const QByteArray utf8 = text.toUtf8();
    return qrModules(utf8.constData());
}

std::vector<std::vector<bool>> qrModules(const SecretText& text) {
    // The encoder needs a terminated string, so a second SecretText is built with one extra byte
    // for the NUL. Going through QString instead would put the secret into an ordinary string.
    SecretText terminated = SecretText::withCapacity(text.size() + 1);
    terminated.append(text.view());
    terminated.push_back('\0');
    return qrModules(terminated.data());
}

QrCodeBox::QrCodeBox(const QString& text, QWidget* parent)
    : QrCodeBox(qrModules(text), parent) {}

QrCodeBox::QrCodeBox(const SecretText& text, QWidget* parent)
    : QrCodeBox(qrModules(text), parent) {}

QrCodeBox::QrCodeBox(std::vector<std::vector<bool>> modules, QWidget* parent)
    : QFrame(parent)
    , _modules(std::move(modules)) {
    setObjectName(QStringLiteral("qrCode"));
    setFixedSize(side, side);
    setAccessibleName(QStringLiteral("QR code for the authenticator app"));
    // The failure sentence is an ordinary child label, so it is created only when there is no
    // matrix to paint. Its colour is fixed to black because paintEvent() fills the box with white
    // whatever the theme.
    if (!drawn()) {
        auto* layout = new QVBoxLayout(this);
        auto* message = new QLabel(QStringLiteral("The QR code could not be drawn; type the setup key in."), this);
        message->setObjectName(QStringLiteral("qrFailure"));
        message->setWordWrap(true);
        message->setAlignment(Qt::AlignCenter);
        message->setStyleSheet(QStringLiteral("color: black;"));
        layout->addWidget(message);
    }
}

void QrCodeBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (_modules.empty())
        return;
    // Four light modules on each side make up the quiet zone, hence the 8 here and the offset of 4
    // in the coordinates below.
    const int count = static_cast<int>(_modules.size()) + 8;
    // The size is usually fractional. With 25 modules, count is 33 and a module is about 5.82
    // pixels: column 0 runs from round(23.27) = 23 to round(29.09) = 29, and column 1 starts at
    // that same 29. Modules therefore differ by a pixel in width, but leave no gap.
    const double module = static_cast<double>(side) / count;
    // Without a pen, drawRect() fills just the given rectangle; an outline would make dark modules
    // spill into their neighbours.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (std::size_t y = 0; y < _modules.size(); ++y)
        for (std::size_t x = 0; x < _modules.size(); ++x)
            if (_modules[y][x]) {
                // Whole-pixel edges, so neighbouring modules meet without seams.
                const int left = static_cast<int>(std::round((static_cast<double>(x) + 4) * module));
                const int top = static_cast<int>(std::round((static_cast<double>(y) + 4) * module));
                const int right = static_cast<int>(std::round((static_cast<double>(x) + 5) * module));
                const int bottom = static_cast<int>(std::round((static_cast<double>(y) + 5) * module));
                painter.drawRect(QRect(left, top, right - left, bottom - top));
            }
}

LoginPasswordField makeLoginPasswordField(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::xs);
    auto* label = new QLabel(QStringLiteral("Login password"), box);
    auto* field = new SecretField(box);
    field->setObjectName(QStringLiteral("loginPasswordField"));
    field->setAccessibleName(QStringLiteral("Login password"));
    addFieldDecoration(field, tintedIcon(Icon::lock, field, QPalette::PlaceholderText), QStringLiteral("Password"));
    label->setBuddy(field);
    auto* hint = new QLabel(QStringLiteral("The password you sign in with, not the master password."), box);
    hint->setProperty("textStyle", QStringLiteral("muted"));
    hint->setWordWrap(true);
    // The hint is a separate label, so it is also attached to the field for screen readers that
    // land on the field directly.
    field->setAccessibleDescription(hint->text());
    column->addWidget(label);
    column->addWidget(field);
    column->addWidget(hint);
    // The parent owns the box and the box owns the field, so both pointers last only as long as
    // that parent keeps them.
    return {box, field};
}

// ---- Two-factor tile ----

TwoFactorTile::TwoFactorTile(QWidget* parent)
    : AccountStatusTile(Icon::shieldCheck, QStringLiteral("Two-factor sign-in"), QString(), parent) {
    setObjectName(QStringLiteral("twoFactorTile"));
    setAction([this] { startViewTask(this, _open()); });
    // Nothing has been loaded yet, so this first call shows "Checking…" until the row is shown and
    // load() finishes.
    refresh();
}

QCoro::Task<TwoFactorStatus> TwoFactorTile::fetch(AppState& state) {
    return state.part<AccountSecurity>().twoFactorStatus();
}

void TwoFactorTile::refresh() {
    // The known status is tested before the failure flag, so a failed reload leaves the last known
    // state on the row and "Status unavailable." appears only if no load has ever succeeded.
    if (!status())
        setText(loadFailed() ? QStringLiteral("Status unavailable.") : QStringLiteral("Checking…"));
    else if (status()->enabled)
        setText(QStringLiteral("On. ") + twoFactorCodesLeft(status()->recoveryCodesLeft));
    else
        setText(QStringLiteral("Off. Signing in needs only the login password."));
    // The pill is rebuilt on each refresh instead of being changed. deleteLater() defers the
    // destruction to the event loop, so the pointer is cleared at once to keep a later refresh
    // from touching a deleted widget.
    if (_pill) {
        _pill->deleteLater();
        _pill = nullptr;
    }
    if (status()) {
        const bool on = status()->enabled;
        _pill = new Pill(on ? QStringLiteral("On") : QStringLiteral("Off"), this, {},
                         on ? QStringLiteral("tertiary") : QStringLiteral("outline"));
        addTrailing(_pill);
    }
}

QCoro::Task<> TwoFactorTile::_open() {
    // The settings can be closed while the screen is open, which destroys this tile; the guarded
    // pointer then turns null.
    QPointer<TwoFactorTile> self = this;
    auto opening = openSettingsPage(this, new TwoFactorScreen(status()));
    co_await opening;
    // The order matters: isStillShown(this) may only run once the tile is known to exist. The
    // reload picks up whatever was changed on the screen.
    if (self && isStillShown(this)) {
        auto reloading = load();
        co_await reloading;
    }
}

// ---- E-mail tile ----

ProfileEmailTile::ProfileEmailTile(QWidget* parent)
    : AccountStatusTile(Icon::mail, QStringLiteral("Email address"), QString(), parent) {
    setObjectName(QStringLiteral("emailTile"));
    setAction([this] { startViewTask(this, _open()); });
    refresh();
}

QCoro::Task<AccountEmail> ProfileEmailTile::fetch(AppState& state) {
    return state.part<AccountSecurity>().accountEmail();
}

void ProfileEmailTile::refresh() {
    // The address itself serves as the row's title once it is known, with the general name as a
    // placeholder until then.
    setTitle(email() ? email()->email : QStringLiteral("Email address"));
    if (!email())
        setText(loadFailed() ? QStringLiteral("Address unavailable.") : QStringLiteral("Checking…"));
    else if (email()->pendingEmail)
        setText(QStringLiteral("Change to ") + *email()->pendingEmail + QStringLiteral(" waiting for confirmation."));
    else if (email()->verified)
        setText(QStringLiteral("Verified. You sign in with this address."));
    else
        setText(QStringLiteral("Not verified yet."));
    if (_pill) {
        _pill->deleteLater();
        _pill = nullptr;
    }
    if (email()) {
        if (email()->pendingEmail)
            _pill = new Pill(QStringLiteral("Pending"), this, {}, QStringLiteral("secondary"));
        else if (email()->verified)
            _pill = new Pill(QStringLiteral("Verified"), this, {}, QStringLiteral("tertiary"));
        else
            _pill = new Pill(QStringLiteral("Unverified"), this, {}, QStringLiteral("error"));
        addTrailing(_pill);
    }
}

QCoro::Task<> ProfileEmailTile::_open() {
    QPointer<ProfileEmailTile> self = this;
    auto opening = openSettingsPage(this, new ProfileEmailScreen(email()));
    co_await opening;
    // As in the two-factor tile, the guard comes first, and the reload replaces an address that
    // may have been changed on the screen.
    if (self && isStillShown(this)) {
        auto reloading = load();
        co_await reloading;
    }
}

// ---- The card ----

AccountSecurityCard::AccountSecurityCard(QWidget* parent)
    : SettingsCard(parent)
    , _twoFactor(nullptr)
    , _email(new ProfileEmailTile(this)) {
    setObjectName(QStringLiteral("accountSecurityCard"));
    addRow(_email);
    addDivider();
    _twoFactor = new TwoFactorTile(this);
    addRow(_twoFactor);
    addDivider();
    // This row and the next hold no server state, so they are plain rows that never load; their
    // actions just start a flow as a view task.
    auto* master = new SettingsRow(Icon::key, QStringLiteral("Change master password"),
                                   QStringLiteral("Replaces the password-protected copy of your account key."), this);
    master->setObjectName(QStringLiteral("changeMasterPasswordTile"));
    master->setAction([this] { startViewTask(this, openChangeMasterPassword(this)); });
    addRow(master);
    addDivider();
    auto* recovery =
        new SettingsRow(Icon::password, QStringLiteral("New recovery code"),
                        QStringLiteral("Replaces your recovery code. The current one stops working."), this);
    recovery->setObjectName(QStringLiteral("newRecoveryCodeTile"));
    recovery->setAction([this] { startViewTask(this, startNewRecoveryCode(this)); });
    addRow(recovery);
}

} // namespace zelvon
