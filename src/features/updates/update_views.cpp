/*
 * Shows the state of the app's UpdateController in two places, a settings card and a strip above
 * the page, and starts installs from both. Neither widget keeps a copy of the update state: the
 * controller's changed signal schedules a refresh, which reads the controller again and decides
 * texts, icons and visible widgets. The text functions only read the controller. Both install
 * buttons go through runUpdateInstall, whose coroutine asks for confirmation first when the
 * installer is handed off. The strip's one piece of state is the build the user put off with
 * Later.
 */
#include "features/updates/update_views.h"

#include <cmath>

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/app_state/app_state.h"
#include "core/app_state/app_state_updates.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/settings_parts.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The navigation index selected by the strip's Details button.
constexpr int kSettingsNavIndex = 3;

// Empty without a manifest, so callers can build their texts without testing for one.
QString updateManifestVersion(const UpdateController& updates) {
    return updates.manifest() ? QString::fromStdString(updates.manifest()->version()) : QString();
}

UpdateController& updatesOf(AppState& state) {
    return state.part<AppStateUpdates>().updates();
}

// Colours a label in the error role, or gives it back the style sheet's colour.
void setErrorTone(QLabel* label, bool error) {
    // The colour is written into the style sheet as a fixed value, so it is read from the theme
    // anew with each refresh.
    label->setStyleSheet(error ? QStringLiteral("color: %1;").arg(currentTheme().color(ColorRole::error).name())
                               : QString());
}

// Both pointers are taken by value as QPointer, because the coroutine outlives the click that
// started it and the widget or the controller may be gone when it resumes.
QCoro::Task<> updateInstallFlow(QPointer<QWidget> context, QPointer<UpdateController> updates) {
    if (!updates)
        co_return;
    // Only the hand-off mode asks first, since there the user has to quit the app before replacing
    // it. Other modes go straight to install().
    if (updates->installMode() == InstallMode::handOff) {
        const QString title = QStringLiteral("Install Zelvon ") + updateManifestVersion(*updates) + QStringLiteral("?");
        auto asking = confirm(context, QStringLiteral("Open installer"),
                              QStringLiteral("The verified installer will open. Quit Zelvon before replacing the "
                                             "app; your vault stays on the server and on this device."),
                              title, false);
        const bool confirmed = co_await asking;
        // The controller is tested again because it could have been destroyed while the question
        // was open.
        if (!confirmed || !updates)
            co_return;
    }
    auto installing = updates->install();
    co_await installing;
}

} // namespace

// ---- Texts ----

QString updateVersionTitle(const UpdateController& updates) {
    // Gives, for example, "Zelvon 1.4.0 (build 52)", or the bare name as long as the version is
    // not known.
    const AppVersion& version = updates.version();
    if (!version.isKnown())
        return QStringLiteral("Zelvon");
    return QStringLiteral("Zelvon ") + QString::fromStdString(version.version) + QStringLiteral(" (build ") +
           QString::number(version.build) + QStringLiteral(")");
}

QString updateServerRequiredText(const UpdateController& updates) {
    return QStringLiteral("Your Zelvon server needs build ") + QString::number(updates.minimumBuild()) +
           QStringLiteral(" or later. Update Zelvon the way you installed it to keep syncing.");
}

// Gives one sentence for the card's head row, or an empty string when updates are off. The time is
// passed in so that the age of the last check is measured against the caller's clock.
QString updateStatusText(const UpdateController& updates, TimePoint now) {
    const UpdateStatus status = updates.status();
    // The server's demand comes before the ordinary status, but only while no newer version is
    // known. Once one is known, the texts below say how to get it. A running check is still shown
    // as a check.
    if (updates.serverRequired() && !updates.updateKnown() && status != UpdateStatus::checking)
        return updateServerRequiredText(updates);
    const QString version = updateManifestVersion(updates);
    switch (status) {
    case UpdateStatus::off:
        return {};
    case UpdateStatus::idle:
        return QStringLiteral("Last checked ") + settingsAge(updates.lastCheck(), now) + QStringLiteral(".");
    case UpdateStatus::checking:
        return QStringLiteral("Checking for updates…");
    case UpdateStatus::upToDate:
        return QStringLiteral("Zelvon is up to date. Last checked ") + settingsAge(updates.lastCheck(), now) +
               QStringLiteral(".");
    case UpdateStatus::available:
        // Without an install mode the app cannot install anything itself, so the text points to
        // the store. This is decided before the operating system is looked at.
        if (updates.installMode() == InstallMode::none) {
            if (updates.updateRequired())
                return QStringLiteral("Version ") + version +
                       QStringLiteral(" is required. Update Zelvon from the store you installed it from.");
            return QStringLiteral("Version ") + version +
                   QStringLiteral(" is available from the store you installed Zelvon from.");
        }
        // The minimum is read from the manifest without a test, so osTooOld() may be true only
        // while a manifest is held.
        if (updates.osTooOld())
            return QStringLiteral("Version ") + version + QStringLiteral(" needs a newer operating system (") +
                   QString::fromStdString(updates.manifest()->minimumOs()) + QStringLiteral(" or later).");
        return QStringLiteral("Version ") + version + QStringLiteral(" is available.");
    case UpdateStatus::downloading: {
        // Missing progress counts as 0%. A fraction of 0.456 is shown as 46%.
        const double fraction = updates.progress().value_or(0.0);
        return QStringLiteral("Downloading version ") + version + QStringLiteral("… ") +
               QString::number(static_cast<int>(std::lround(fraction * 100))) + QStringLiteral("%");
    }
    case UpdateStatus::ready:
        return QStringLiteral("Version ") + version + QStringLiteral(" is downloaded and verified.");
    case UpdateStatus::failed:
        // The controller's own message is preferred; the general sentence stands in when it has
        // none.
        return updates.error().value_or(QStringLiteral("The update check failed."));
    }
    // Reached only by a value outside the listed states, as each case returns.
    return {};
}

// The raw pointers are wrapped before the task starts, so the coroutine can notice when either
// object is destroyed.
void runUpdateInstall(QWidget* context, UpdateController& updates) {
    startViewTask(context, updateInstallFlow(QPointer<QWidget>(context), QPointer<UpdateController>(&updates)));
}

// ---- Settings card ----

UpdatesSettingsCard::UpdatesSettingsCard(AppState& state, QWidget* parent)
    : QFrame(parent)
    , _state(state) {
    setObjectName(QStringLiteral("updatesCard"));
    auto* card = new SettingsCard(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->addWidget(card);

    _head = new SettingsRow(Icon::none, QStringLiteral("Zelvon"), QString(), card);
    _head->setObjectName(QStringLiteral("updatesHead"));
    _checkNow = new QPushButton(QStringLiteral("Check now"), _head);
    _checkNow->setObjectName(QStringLiteral("updatesCheckNow"));
    _checkNow->setProperty("outlined", true);
    // The controller is looked up at the click through the app state, as in the other handlers
    // here, instead of being kept in a member.
    connect(_checkNow, &QPushButton::clicked, this, [this] { startViewTask(this, updatesOf(_state).check()); });
    _head->addTrailing(_checkNow);
    _spinner = new QProgressBar(_head);
    _spinner->setObjectName(QStringLiteral("updatesSpinner"));
    // A range of 0 to 0 makes Qt show a moving busy bar without a value.
    _spinner->setRange(0, 0);
    _spinner->setTextVisible(false);
    _spinner->setFixedWidth(48);
    _spinner->setAccessibleName(QStringLiteral("Working"));
    _head->addTrailing(_spinner);
    card->addRow(_head);

    // The box gives the bar its side margins. refresh() hides the row through the bar's
    // parentWidget(), so the bar must stay a direct child of this box; otherwise an empty, padded
    // row would remain or the wrong widget would be hidden.
    auto* progressBox = new QWidget(card);
    auto* progressLayout = new QVBoxLayout(progressBox);
    progressLayout->setContentsMargins(space::l, space::none, space::l, space::m);
    _progress = new QProgressBar(progressBox);
    _progress->setObjectName(QStringLiteral("updatesProgress"));
    _progress->setTextVisible(false);
    _progress->setAccessibleName(QStringLiteral("Download progress"));
    progressLayout->addWidget(_progress);
    card->addRow(progressBox);

    // Divider, title and text share one container, so a single setVisible call in refresh() shows
    // or hides them together.
    _notes = new QWidget(card);
    _notes->setObjectName(QStringLiteral("updatesNotes"));
    auto* notesLayout = new QVBoxLayout(_notes);
    notesLayout->setContentsMargins(margins(space::l, space::m));
    notesLayout->setSpacing(space::xs);
    auto* notesDivider = new QFrame(_notes);
    notesDivider->setFrameShape(QFrame::HLine);
    notesDivider->setObjectName(QStringLiteral("divider"));
    notesLayout->addWidget(notesDivider);
    _notesTitle = settingsLabel(QString(), _notes, QStringLiteral("titleSmall"));
    _notesTitle->setObjectName(QStringLiteral("updatesNotesTitle"));
    notesLayout->addWidget(_notesTitle);
    _notesText = settingsLabel(QString(), _notes, QStringLiteral("bodySmall"));
    _notesText->setObjectName(QStringLiteral("updatesNotesText"));
    _notesText->setProperty("muted", true);
    notesLayout->addWidget(_notesText);
    card->addRow(_notes);

    _installRow = new QWidget(card);
    auto* installLayout = new QHBoxLayout(_installRow);
    installLayout->setContentsMargins(space::l, space::none, space::l, space::m);
    installLayout->addStretch(1);
    // Created without text or icon; refresh() sets both from the install mode.
    _install = new QPushButton(_installRow);
    _install->setObjectName(QStringLiteral("updatesInstall"));
    connect(_install, &QPushButton::clicked, this, [this] { runUpdateInstall(this, updatesOf(_state)); });
    installLayout->addWidget(_install);
    card->addRow(_installRow);

    _autoDivider = new QFrame(card);
    static_cast<QFrame*>(_autoDivider)->setFrameShape(QFrame::HLine);
    _autoDivider->setObjectName(QStringLiteral("divider"));
    card->addRow(_autoDivider);
    _auto = new SettingsSwitchRow(Icon::none, QStringLiteral("Check for updates automatically"), QString(), card);
    _auto->setObjectName(QStringLiteral("updatesAutomatic"));
    // The switch writes straight to the controller, and refresh() later sets it from the
    // controller's value, which is the one that counts.
    connect(_auto, &SettingsSwitchRow::toggled, this, [this](bool on) { updatesOf(_state).setEnabled(on); });
    card->addRow(_auto);

    // Changes are handed to the coalescer's schedule() instead of calling refresh() directly. The
    // coalescer is a child of this widget, so it goes away together with it.
    auto* coalescer = new RefreshCoalescer(this, [this] { refresh(); });
    connect(&updatesOf(_state), &UpdateController::changed, coalescer, &RefreshCoalescer::schedule);
    // No signal has arrived yet, so this first call fills the texts and hides the rows that do not
    // apply.
    refresh();
}

void UpdatesSettingsCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The version is loaded when the card is first shown, not when it is built. The flag is set
    // before the task starts, so hiding and showing the card again does not load it a second time.
    if (!_loadedOnce) {
        _loadedOnce = true;
        startViewTask(this, updatesOf(_state).loadVersion());
    }
}

// Works out the whole card from the controller's present state, so it can run at any time and in
// any number. Each widget hidden by the unconfigured branch is given its visibility again further
// down.
void UpdatesSettingsCard::refresh() {
    const UpdateController& updates = updatesOf(_state);
    const UpdateStatus status = updates.status();
    _head->setTitle(updateVersionTitle(updates));

    // A build without update checks keeps only the head row. It carries a general note, or the
    // server's demand in the error colour when the server needs a later build.
    if (!updates.configured()) {
        const bool required = updates.serverRequired();
        _head->setText(required ? updateServerRequiredText(updates)
                                : QStringLiteral("This build does not check for updates itself. Update it the way "
                                                 "you installed it."));
        setErrorTone(_head->textLabel(), required);
        _head->setIcon(required ? Icon::warning : Icon::info);
        // The progress bar is hidden through its padded box, the other rows directly.
        for (QWidget* hidden :
             {static_cast<QWidget*>(_checkNow), static_cast<QWidget*>(_spinner), _progress->parentWidget(), _notes,
              _installRow, _autoDivider, static_cast<QWidget*>(_auto)})
            hidden->setVisible(false);
        return;
    }

    const bool failed = status == UpdateStatus::failed;
    const bool working = status == UpdateStatus::checking || status == UpdateStatus::downloading;
    // A failure outranks urgency, so a failed check shows the error icon even while an urgent
    // update is known.
    _head->setIcon(failed ? Icon::error : updates.urgent() ? Icon::warning : Icon::update);
    _head->setText(updateStatusText(updates, _state.clock().now()));
    setErrorTone(_head->textLabel(), failed);
    // The button and the busy bar take turns, so no second check can be started from here during a
    // check or a download.
    _checkNow->setVisible(!working);
    _spinner->setVisible(working);

    const bool downloading = status == UpdateStatus::downloading;
    _progress->parentWidget()->setVisible(downloading);
    if (downloading) {
        // With known progress the bar counts in thousandths: 0.4567 becomes 457 of 1000. Without
        // it the empty range shows a busy bar, and the range is set back once a value arrives.
        if (updates.progress()) {
            _progress->setRange(0, 1000);
            _progress->setValue(static_cast<int>(std::lround(*updates.progress() * 1000)));
        } else {
            _progress->setRange(0, 0);
        }
    }

    // The manifest is tested first because the next condition reads from it. Notes appear only for
    // a known newer version with text to show, and not while checking or after a failure.
    const bool notesShown = updates.manifest() && !updates.manifest()->releaseNotes().isEmpty() &&
                            updates.updateKnown() &&
                            (status == UpdateStatus::available || downloading || status == UpdateStatus::ready);
    _notes->setVisible(notesShown);
    if (notesShown) {
        _notesTitle->setText(QStringLiteral("What's new in ") + updateManifestVersion(updates));
        _notesText->setText(updates.manifest()->releaseNotes());
    }

    const bool reveal = updates.installMode() == InstallMode::revealOnly;
    // Text and icon are set even while the row is hidden, so they are right as soon as the
    // download is ready.
    _installRow->setVisible(status == UpdateStatus::ready);
    _install->setText(reveal ? QStringLiteral("Show download") : QStringLiteral("Install"));
    _install->setIcon(tintedIcon(reveal ? Icon::folder : Icon::save, _install));

    // These two have no condition of their own but may have been hidden by the unconfigured
    // branch.
    _autoDivider->setVisible(true);
    _auto->setVisible(true);
    // Background downloads are promised only when the app has a way to install; store builds get
    // the shorter text.
    _auto->setText(updates.installMode() == InstallMode::none
                       ? QStringLiteral("Once a day. Nothing identifying you is sent.")
                       : QStringLiteral("Once a day. Updates are downloaded in the background, checked against "
                                        "Zelvon's release signature, and installed only when you choose. Nothing "
                                        "identifying you is sent."));
    _auto->setChecked(updates.enabled());
}

// ---- Banner ----

UpdateBanner::UpdateBanner(AppState& state, QWidget* page, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _page(page) {
    setObjectName(QStringLiteral("updateBanner"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::none);

    _bar = new QFrame(this);
    _bar->setObjectName(QStringLiteral("updateStrip"));
    _bar->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(_bar);
    row->setContentsMargins(space::l, space::s, space::m, space::s);
    row->setSpacing(space::m);
    _icon = new QLabel(_bar);
    row->addWidget(_icon);
    _message = new QLabel(_bar);
    _message->setObjectName(QStringLiteral("updateStripMessage"));
    // The message contains the version from the manifest; plain text keeps Qt from reading markup
    // in it.
    _message->setTextFormat(Qt::PlainText);
    _message->setWordWrap(true);
    QFont medium = _message->font();
    medium.setWeight(QFont::Medium);
    _message->setFont(medium);
    // The label is placed inside the live region, and the region goes into the row. _showBar()
    // therefore passes each message to both.
    _region = new LiveRegion(_message, QString(), false, _bar);
    row->addWidget(_region, 1);

    // Adds the button to the row at once, so the order of the calls below is the order from left
    // to right. All buttons are hidden again by the first refresh().
    auto button = [this, row](const QString& text, const char* name) {
        auto* b = new QPushButton(text, _bar);
        b->setObjectName(QString::fromLatin1(name));
        row->addWidget(b);
        return b;
    };
    _later = button(QStringLiteral("Later"), "updateLater");
    _later->setProperty("flat", true);
    _details = button(QStringLiteral("Details"), "updateDetails");
    _details->setProperty("flat", true);
    _details->setAccessibleName(QStringLiteral("Update details"));
    _install = button(QStringLiteral("Install"), "updateInstall");
    _ok = button(QStringLiteral("OK"), "updateOk");

    // Remembers the build rather than a plain yes, so a later build brings the strip back. The
    // value lives in this widget and is not stored.
    connect(_later, &QPushButton::clicked, this, [this] {
        if (const auto& manifest = updatesOf(_state).manifest())
            _laterBuild = manifest->build();
        refresh();
    });
    connect(_details, &QPushButton::clicked, this, [this] { _state.setNavIndex(kSettingsNavIndex); });
    connect(_install, &QPushButton::clicked, this, [this] { runUpdateInstall(this, updatesOf(_state)); });
    connect(_ok, &QPushButton::clicked, this, [this] { updatesOf(_state).dismissVerificationFailure(); });

    column->addWidget(_bar);
    // The page becomes a child of this widget, which then owns it in Qt's sense and deletes it on
    // destruction. Its stretch of 1 gives it all the height that the strip does not use.
    _page->setParent(this);
    column->addWidget(_page, 1);

    auto* coalescer = new RefreshCoalescer(this, [this] { refresh(); });
    connect(&updatesOf(_state), &UpdateController::changed, coalescer, &RefreshCoalescer::schedule);
    refresh();
}

// Fills and shows the strip but leaves the buttons alone; refresh() picks them after the call.
void UpdateBanner::_showBar(const QString& iconName, Tone tone, const QString& message) {
    const Theme& theme = currentTheme();
    const QColor background =
        theme.color(tone == Tone::error ? ColorRole::errorContainer : ColorRole::primaryContainer);
    const QColor foreground =
        theme.color(tone == Tone::error ? ColorRole::onErrorContainer : ColorRole::onPrimaryContainer);
    // The selectors name the strip and its labels, so the buttons inside keep their own style.
    _bar->setStyleSheet(QStringLiteral("QFrame#updateStrip { background: %1; border: none; } QFrame#updateStrip "
                                       "QLabel { color: %2; background: transparent; }")
                            .arg(background.name(), foreground.name()));
    // Names other than "warning" and "shield" get the update icon.
    Icon icon = Icon::update;
    if (iconName == QLatin1String("warning"))
        icon = Icon::warning;
    else if (iconName == QLatin1String("shield"))
        icon = Icon::shieldAlert;
    setIconPixmap(_icon, icon, 20);
    _message->setText(message);
    _region->setMessage(message);
    _bar->setVisible(true);
}

// Shows at most one message, tested in order of weight: the server's demand, a failed
// verification, then a newer version. Each branch returns, so a later one cannot overwrite it.
void UpdateBanner::refresh() {
    const UpdateController& updates = updatesOf(_state);
    // Hidden up front because each branch only turns on the buttons it needs; without this,
    // buttons from the previous message would stay.
    for (QPushButton* b : {_later, _details, _install, _ok})
        b->setVisible(false);
    // Includes the test for a manifest, so the branch for a newer version can read it without
    // another one.
    const bool newerHeld = updates.manifest() && updates.updateKnown();

    // Stands back when a newer version is held in a configured build, since the branch below can
    // then name that version and offer to install it.
    if (updates.serverRequired() && (!updates.configured() || !newerHeld)) {
        _showBar(QStringLiteral("warning"), Tone::error,
                 QStringLiteral("Your Zelvon server no longer supports this version. Update Zelvon to keep syncing."));
        _details->setVisible(true);
        return;
    }
    if (!updates.configured()) {
        _bar->setVisible(false);
        return;
    }
    // Comes before any newer version, so the failure stays in view until it is no longer reported;
    // OK asks the controller to dismiss it.
    if (updates.verificationFailed()) {
        _showBar(QStringLiteral("shield"), Tone::error,
                 QStringLiteral("An update failed verification and was discarded. Nothing was installed."));
        _ok->setVisible(true);
        return;
    }
    if (newerHeld) {
        const bool urgent = updates.urgent();
        const bool ready = updates.status() == UpdateStatus::ready;
        const std::int64_t build = updates.manifest()->build();
        // A normal update waits until it is ready and can be put off. After Later on build 52 the
        // strip stays hidden for 52 and returns when build 53 is ready. An urgent update ignores
        // both conditions and shows even before its download is finished.
        if (!urgent && (!ready || _laterBuild == build)) {
            _bar->setVisible(false);
            return;
        }
        const QString version = updateManifestVersion(updates);
        const bool store = updates.installMode() == InstallMode::none;
        QString message;
        // A required update is tested before an urgent one, so its stronger wording wins when both
        // are true. Store builds are sent to the store in both cases.
        if (updates.updateRequired())
            message = store ? QStringLiteral("This version of Zelvon is no longer supported. Update it from the store.")
                            : QStringLiteral("This version of Zelvon is no longer supported. Install ") + version +
                                  QStringLiteral(".");
        else if (urgent)
            message = QStringLiteral("Zelvon ") + version +
                      (store ? QStringLiteral(" is an important security update. Update it from the store.")
                             : QStringLiteral(" is an important security update."));
        else
            message = QStringLiteral("Zelvon ") + version + QStringLiteral(" is ready to install.");
        _showBar(urgent ? QStringLiteral("warning") : QStringLiteral("update"), urgent ? Tone::error : Tone::primary,
                 message);
        // An urgent message cannot be put off, as the test above would ignore the remembered build
        // anyway.
        _later->setVisible(!urgent);
        _details->setVisible(true);
        // An urgent update may be shown while still downloading, so the install button waits for
        // the ready state.
        if (ready) {
            _install->setText(updates.installMode() == InstallMode::revealOnly ? QStringLiteral("Show")
                                                                               : QStringLiteral("Install"));
            _install->setVisible(true);
        }
        return;
    }
    // Nothing to report, so the page takes the full height.
    _bar->setVisible(false);
}

} // namespace zelvon
