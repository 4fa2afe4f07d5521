/*
 * Shows the quick-access preferences and records a new shortcut. The section keeps no preferences
 * of its own: its controls start controller operations, and the controller's changed signal calls
 * refresh(), which reads everything back. The recorder collects one key combination through an
 * event filter and closes with 1 only after the controller has registered it. showShortcutRecorder
 * ties the two together, pausing the global shortcut while the dialog is open and resuming it
 * unless the dialog ended with 1.
 */
#include "features/quick_access/quick_access_settings.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "features/quick_access/quick_access.h"
#include "features/quick_access/quick_access_controller.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/theme.h"

namespace zelvon {

QWidget* makeQuickAccessSettingsSection(QWidget* parent) {
    return new QuickAccessSettingsSection(parent);
}

// The controller is looked up once, here. Without one the section is still built but stays hidden,
// and a controller that starts later is not picked up by this instance.
QuickAccessSettingsSection::QuickAccessSettingsSection(QWidget* parent)
    : QWidget(parent)
    , _controller(QuickAccessController::current()) {
    setObjectName(QStringLiteral("quickAccessSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margins(space::none));
    column->addWidget(new SectionTitle(QStringLiteral("System tray and quick search"), this));
    _card = new SettingsCard(this);
    _card->setObjectName(QStringLiteral("quickAccessCard"));
    column->addWidget(_card);

    _tray = new SettingsSwitchRow(
        Icon::none, QStringLiteral("Keep Zelvon in the system tray when the window is closed"), QString(), _card);
    _tray->setObjectName(QStringLiteral("closeToTrayRow"));
    _tray->toggle()->setObjectName(QStringLiteral("closeToTraySwitch"));
    _tray->toggle()->setAccessibleName(QStringLiteral("Keep Zelvon in the system tray when the window is closed"));
    _card->addRow(_tray);
    // The dividers are kept as members because refresh() hides them together with the rows they
    // separate.
    _trayDivider = new QFrame(_card);
    static_cast<QFrame*>(_trayDivider)->setFrameShape(QFrame::HLine);
    _card->addRow(_trayDivider);

    _shortcut = new SettingsRow(Icon::none, QStringLiteral("Quick search shortcut"), QString(), _card);
    _shortcut->setObjectName(QStringLiteral("quickShortcutRow"));
    _turnOff = new QPushButton(QStringLiteral("Turn off"), _shortcut);
    _turnOff->setObjectName(QStringLiteral("quickShortcutOff"));
    _turnOff->setAccessibleName(QStringLiteral("Turn off"));
    _change = new QPushButton(QStringLiteral("Change"), _shortcut);
    _change->setObjectName(QStringLiteral("quickShortcutChange"));
    _shortcut->addTrailing(_turnOff);
    _shortcut->addTrailing(_change);
    _card->addRow(_shortcut);

    _loginDivider = new QFrame(_card);
    static_cast<QFrame*>(_loginDivider)->setFrameShape(QFrame::HLine);
    _card->addRow(_loginDivider);
    _login = new SettingsSwitchRow(Icon::none, QStringLiteral("Open Zelvon when you log in"), QString(), _card);
    _login->setObjectName(QStringLiteral("loginItemRow"));
    _login->toggle()->setObjectName(QStringLiteral("loginItemSwitch"));
    _login->toggle()->setAccessibleName(QStringLiteral("Open Zelvon when you log in"));
    _card->addRow(_login);

    // _controller is a guarded pointer, so a switch or button used after the controller is gone
    // does nothing. The same test stands in the other handlers.
    connect(_tray, &SettingsSwitchRow::toggled, this, [this](bool on) {
        if (_controller)
            startViewTask(this, _controller->setCloseToTray(on));
    });
    connect(_login, &SettingsSwitchRow::toggled, this, [this](bool on) {
        if (_controller)
            startViewTask(this, _controller->setLaunchAtLogin(on));
    });
    // No shortcut means off: setShortcut unregisters the current one and stores that choice.
    connect(_turnOff, &QPushButton::clicked, this, [this] {
        if (_controller)
            startViewTask(this, _controller->setShortcut(std::nullopt));
    });
    connect(_change, &QPushButton::clicked, this, [this] {
        if (_controller)
            startViewTask(this, showShortcutRecorder(this, _controller.data()));
    });
    // Results arrive after host calls have finished, so the rows follow this signal and not the
    // click itself.
    if (_controller)
        connect(_controller.data(), &QuickAccessController::changed, this, &QuickAccessSettingsSection::refresh);
    refresh();
}

// Rewrites the rows from the controller's current values, so it can be called at any time and in
// any order with other changes.
void QuickAccessSettingsSection::refresh() {
    // Without a controller the three flags are false, which hides the section before the early
    // return below.
    const bool tray = _controller && _controller->capabilities().tray;
    const bool hotKey = _controller && _controller->capabilities().hotKey;
    const bool login = _controller && _controller->capabilities().loginItem;
    // Starting at login is not enough to show the section by itself; it needs a tray or a global
    // shortcut.
    setVisible(tray || hotKey);
    if (!_controller)
        return;

    _tray->setVisible(tray);
    // The divider separates the tray row from the shortcut row, so it is shown only when both are.
    _trayDivider->setVisible(tray && hotKey);
    _tray->setText(_controller->trayShown()
                       ? QStringLiteral("Closing the window hides it. The vault still locks after the auto-lock time. "
                                        "Quit from the icon's menu.")
                       : QStringLiteral("The icon could not be created, so closing the window quits Zelvon."));
    // Shows the saved wish even where the icon failed. The switch is then on but disabled, and the
    // text above says that closing the window quits.
    _tray->setChecked(_controller->closeToTray());
    _tray->toggle()->setEnabled(_controller->trayShown());

    _shortcut->setVisible(hotKey);
    const auto& shortcut = _controller->shortcut();
    // Three things are told apart: no shortcut is "Off" and no error, a working one names its
    // keys, and a shortcut without a working registration is marked as a problem.
    QString status = QStringLiteral("Off");
    bool problem = false;
    if (shortcut) {
        const QString label = shortcut->label();
        const auto result = _controller->hotKey();
        // This compares an optional with a value, so a shortcut that has no result yet matches
        // neither this nor inUse and takes the last branch.
        if (result == HotKeyResult::ok) {
            status = label + QStringLiteral(" opens quick search from any app.");
        } else if (result == HotKeyResult::inUse) {
            status = label + QStringLiteral(" is already used by another app. Choose another shortcut.");
            problem = true;
        } else {
            status = label + QStringLiteral(" could not be registered. Choose another shortcut.");
            problem = true;
        }
    }
    _shortcut->setText(status);
    // Qt does not apply style rules that depend on a property again when the property changes.
    // Unpolishing and polishing the label makes the error look appear, and also disappear when the
    // problem is gone.
    _shortcut->textLabel()->setProperty("state", problem ? QStringLiteral("error") : QString());
    _shortcut->textLabel()->style()->unpolish(_shortcut->textLabel());
    _shortcut->textLabel()->style()->polish(_shortcut->textLabel());
    // There is nothing to turn off when no shortcut is set; the other button then reads "Set"
    // instead of "Change".
    _turnOff->setVisible(shortcut.has_value());
    _change->setText(shortcut ? QStringLiteral("Change") : QStringLiteral("Set"));
    _change->setAccessibleName(shortcut ? QStringLiteral("Change the quick search shortcut")
                                        : QStringLiteral("Set the quick search shortcut"));

    _loginDivider->setVisible(login);
    _login->setVisible(login);
    // When the system still wants the user's approval, the text says where to give it instead of
    // describing the start.
    _login->setText(_controller->loginItem() == LoginItemStatus::requiresApproval
                        ? QStringLiteral("Allow Zelvon in System Settings › General › Login Items.")
                        : QStringLiteral("Zelvon starts locked."));
    // Waiting for approval counts as on, because the user has already asked for it; switching the
    // row off in that state withdraws the request.
    _login->setChecked(_controller->loginItem() == LoginItemStatus::enabled ||
                       _controller->loginItem() == LoginItemStatus::requiresApproval);
}

// The controller is held by reference and must outlive the dialog. Nothing is registered while
// keys are being recorded; that happens in _save.
ShortcutRecorder::ShortcutRecorder(QuickAccessController& controller, QWidget* parent)
    : QDialog(parent)
    , _controller(controller) {
    setObjectName(QStringLiteral("shortcutRecorder"));
    setWindowTitle(QStringLiteral("Quick search shortcut"));
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Press the keys you want to use, with Command, Control or Option. Esc "
                                            "cancels."),
                             this);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    column->addWidget(intro);
    _box = new QLabel(QStringLiteral("Waiting for keys…"), this);
    _box->setObjectName(QStringLiteral("recordedShortcut"));
    _box->setTextFormat(Qt::PlainText);
    _box->setFrameShape(QFrame::Box);
    _box->setAlignment(Qt::AlignCenter);
    _box->setMinimumHeight(40);
    // A QLabel takes no keyboard focus by default. It needs it here, since the event filter
    // installed below sees keys only while the label has the focus.
    _box->setFocusPolicy(Qt::StrongFocus);
    _box->setAccessibleName(QStringLiteral("Recorded shortcut"));
    _box->installEventFilter(this);
    column->addWidget(_box);
    _error = new QLabel(this);
    _error->setObjectName(QStringLiteral("recorderError"));
    _error->setTextFormat(Qt::PlainText);
    _error->setProperty("state", QStringLiteral("error"));
    _error->hide();
    column->addWidget(_error);
    auto* cancel = dialogCancelButton(this);
    cancel->setObjectName(QStringLiteral("recorderCancel"));
    _saveButton = new QPushButton(QStringLiteral("Save"), this);
    _saveButton->setObjectName(QStringLiteral("recorderSave"));
    // In a QDialog an auto-default button can be pressed by Enter; here Save has to be chosen
    // itself.
    _saveButton->setAutoDefault(false);
    connect(_saveButton, &QPushButton::clicked, this, &ShortcutRecorder::_save);
    column->addLayout(dialogButtonRow(cancel, _saveButton));
    // The dialog is ready to record at once, without a click on the box.
    _box->setFocus();
    _update();
}

// Brings the widgets in line with _shortcut, _errorText and _saving, and has to run after a change
// to one of them. A reserved combination, for example, shows its label and the reason, with Save
// disabled.
void ShortcutRecorder::_update() {
    _box->setText(_shortcut ? _shortcut->label() : QStringLiteral("Waiting for keys…"));
    _error->setText(_errorText.value_or(QString()));
    _error->setVisible(_errorText.has_value());
    _saveButton->setEnabled(_shortcut && !_errorText && !_saving);
}

// Handles the keys of the box and leaves other widgets and other events to the dialog.
bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _box || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease &&
                            event->type() != QEvent::ShortcutOverride))
        return QDialog::eventFilter(watched, event);
    // Only a press records. Releases and shortcut overrides end here, so letting go of the keys
    // does not alter what was recorded.
    if (event->type() != QEvent::KeyPress)
        return true;
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers held = key->modifiers();
    // Shift does not count as a modifier here, so Shift+Tab, which Qt reports as Backtab, is still
    // bare and moves the focus backwards.
    const bool bare =
        !held.testFlag(Qt::MetaModifier) && !held.testFlag(Qt::ControlModifier) && !held.testFlag(Qt::AltModifier);
    // A bare Tab could never be a shortcut (it needs Control, Alt or the Windows key), so it moves to the buttons
    // instead: without it, Save would be out of reach of the keyboard.
    if (bare && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab))
        return false;
    // Escape together with Control, Alt or Meta goes on to be recorded like another key. The
    // answer 0 makes showShortcutRecorder put the old shortcut back.
    if (key->key() == Qt::Key_Escape && bare) {
        done(0);
        return true;
    }
    // A press that gives no shortcut is swallowed and leaves the earlier recording as it is. One
    // that does replaces both the shortcut and the error, so a reserved choice is corrected by
    // pressing other keys.
    if (const auto shortcut = QuickShortcut::fromKey(key->key(), held, key->text())) {
        _shortcut = shortcut;
        _errorText = shortcut->reservedReason();
        _update();
    }
    return true;
}

// Repeats the conditions of the Save button, so a call in another state or a second one during a
// running save does nothing.
void ShortcutRecorder::_save() {
    if (!_shortcut || _errorText || _saving)
        return;
    _saving = true;
    _update();
    // The coroutine outlives this function, and the lambda object does not. What it needs is
    // therefore passed as parameters, which are kept in the coroutine's frame, and not captured.
    auto work = [](QPointer<ShortcutRecorder> dialog, QuickAccessController* controller,
                   QuickShortcut shortcut) -> QCoro::Task<> {
        auto setting = controller->setShortcut(shortcut);
        const HotKeyResult result = co_await setting;
        // The dialog can be closed while the host is still answering; there is then nothing left
        // to update.
        if (!dialog)
            co_return;
        if (result == HotKeyResult::ok) {
            // The answer 1 tells showShortcutRecorder that the new shortcut is already registered
            // and that nothing has to be resumed.
            dialog->done(1);
            co_return;
        }
        // After a refusal the dialog stays open with the reason. Save is disabled by the error
        // until another combination is recorded, even though no save is running any more.
        dialog->_saving = false;
        dialog->_errorText = result == HotKeyResult::inUse ? QStringLiteral("Another app already uses this shortcut.")
                             : result == HotKeyResult::invalid
                                 ? QStringLiteral("This key cannot be used for a shortcut.")
                                 : QStringLiteral("The system did not accept this shortcut.");
        dialog->_update();
    };
    startViewTask(this, work(this, &_controller, *_shortcut));
}

QCoro::Task<> showShortcutRecorder(QWidget* context, QuickAccessController* controller) {
    QPointer<QWidget> view = context;
    QPointer<QuickAccessController> owner = controller;
    // While the shortcut is registered, pressing it would open quick search, so the user could not
    // record the same keys again. The pause has to finish before the dialog opens.
    auto pausing = controller->pauseHotKey();
    co_await pausing;
    // The section or the controller may have gone during the pause. If only the section is gone,
    // the shortcut is resumed here, or it would stay dead with no dialog left to end the pause.
    if (!view || !owner) {
        if (owner) {
            auto resuming = owner->resumeHotKey();
            co_await resuming;
        }
        co_return;
    }
    // The dialog belongs to the whole window and not to the section, so being window-modal it
    // blocks the window the user came from.
    auto* dialog = new ShortcutRecorder(*owner, view->window());
    auto waiting = awaitDialog(dialog);
    const int answer = co_await waiting;
    // With 1 the recorder has registered the new shortcut itself. For another answer the one the
    // controller still holds is registered again.
    if (answer != 1 && owner) {
        auto resuming = owner->resumeHotKey();
        co_await resuming;
    }
}

} // namespace zelvon
