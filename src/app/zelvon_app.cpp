#include "app/zelvon_app.h"

#include <QApplication>
#include <QDialog>
#include <QLoggingCategory>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/stage_pages.h"
#include "features/health/health_views.h"
#include "features/passkeys/linux/security_key_prompt_layer.h"
#include "features/passkeys/passkey_provider.h"
#include "features/passkeys/windows/windows_passkey_prompt_layer.h"
#include "features/passkeys/windows/windows_passkeys.h"
#include "features/vault/vault_screen.h"
#include "widgets/accessibility.h"
#include "widgets/guard.h"
#include "widgets/theme.h"

namespace zelvon {

Q_LOGGING_CATEGORY(rootViewLog, "zelvon.app.root")

ZelvonApp::ZelvonApp(AppState& state, QWidget* parent)
    : AppScope(state, parent)
    , _stack(new QStackedWidget(this))
    , _windowsPromptLayer(new WindowsPasskeyPromptLayer(_stack, nullptr, [&state] { return state.localSecretKind; }))
    , _promptLayer(new SecurityKeyPromptLayer(
          _windowsPromptLayer, nullptr, [&state] { return state.localSecretKind; }, state.clock(), this))
    , _watcher(new ActivityWatcher(state, this))
    , _cover(new QWidget(this)) {
    setObjectName(QStringLiteral("zelvonApp"));
    setVaultHealthOpener([](QWidget* at) { startViewTask(at, openVaultHealth(at)); });
    setWindowTitle(QStringLiteral("Zelvon"));
    _stack->setObjectName(QStringLiteral("rootStack"));
    auto* layout = new QStackedLayout(this);
    layout->setStackingMode(QStackedLayout::StackAll);
    layout->addWidget(_cover);
    layout->addWidget(_promptLayer);
    // The privacy cover: the dark surface over everything, while the lifecycle asks for it.
    _cover->setObjectName(QStringLiteral("privacyCover"));
    _cover->setAutoFillBackground(true);
    QPalette coverPalette;
    coverPalette.setColor(QPalette::Window, QColor(QStringLiteral("#0A0F1A")));
    _cover->setPalette(coverPalette);
    _cover->setStyleSheet(QStringLiteral("background: #0A0F1A;"));
    _cover->hide();
    connect(_watcher, &ActivityWatcher::coverChanged, this, [this](bool shown) {
        _cover->setVisible(shown);
        if (shown)
            _cover->raise();
    });
    // A new theme goes on at once, before the screens' own refreshes run (they are queued): a screen that draws an
    // icon in a colour of the theme then finds the new theme, not the old one.
    connect(&state, &AppState::changed, this, [this] { _applyTheme(); });
    new RefreshCoalescer(state, this, [this] { refresh(); });
    refresh();
}

QWidget* ZelvonApp::currentPage() const {
    return _page;
}

void ZelvonApp::refresh() {
    _applyTheme();
    if (PasskeyProvider* provider = PasskeyProvider::of(state());
        provider && provider->securityKeyPrompts() != _promptLayer->prompts())
        _promptLayer->setPrompts(provider->securityKeyPrompts());
    SecurityKeyPrompts* windowsPrompts = nullptr;
    if (WindowsPasskeyService* windows = WindowsPasskeyService::of(state()))
        windowsPrompts = windows->prompts();
    if (windowsPrompts != _windowsPromptLayer->prompts())
        _windowsPromptLayer->setPrompts(windowsPrompts);
    if (!_shown || *_shown != state().stage)
        _showStage(state().stage);
}

void ZelvonApp::_applyTheme() {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        applyTheme(*application, buildTheme(brightnessFor(state().themeMode, systemPrefersDark())));
        installKeyboardConventions(*application);
    }
}

bool ZelvonApp::eventFilter(QObject* watched, QEvent* event) {
    // The splash's first paint on the screen: the window stands, the state still loads. The page is made at the
    // next turn of the event loop, after the window has been drawn.
    if (event->type() == QEvent::Paint && watched == _page.data() && !_aheadPlanned &&
        static_cast<QWidget*>(watched)->isVisible()) {
        _aheadPlanned = true;
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { _makeAhead(); });
    }
    return AppScope::eventFilter(watched, event);
}

void ZelvonApp::_makeAhead() {
    if (_ahead || _shown != AppStage::loading || state().stage != AppStage::loading)
        return;
    const StagePage& row = stagePage(kStageMadeAhead);
    QWidget* page = row.make(state(), _stack);
    page->setObjectName(row.objectName);
    _stack->addWidget(page);
    // The style is applied now rather than when the page is first shown.
    page->ensurePolished();
    _ahead = page;
}

void ZelvonApp::_dropAhead() {
    if (!_ahead)
        return;
    _stack->removeWidget(_ahead);
    _ahead->deleteLater();
    _ahead = nullptr;
}

void ZelvonApp::_showStage(AppStage stage) {
    const StagePage& row = stagePage(stage);
    QWidget* page = nullptr;
    if (_ahead && stage == kStageMadeAhead && row.catchUp) {
        page = _ahead;
        _ahead = nullptr;
        row.catchUp(page);
    } else {
        _dropAhead();
        page = row.make(state(), _stack);
        page->setObjectName(row.objectName);
        _stack->addWidget(page);
    }
    QPointer<QWidget> previous = _page;
    _stack->setCurrentWidget(page);
    focusFirstControl(page);
    _page = page;
    _shown = stage;
    if (stage == AppStage::loading && !_aheadPlanned)
        page->installEventFilter(this);
    if (previous) {
        _stack->removeWidget(previous);
        // Everything on the old page goes with it: open dialogs end unanswered first, so that whoever awaits
        // one resumes and finds its page gone.
        for (QDialog* dialog : previous->findChildren<QDialog*>()) {
            if (dialog->isVisible())
                dialog->reject();
        }
        previous->hide();
        previous->deleteLater();
    }
    qCDebug(rootViewLog, "Showing page %s for %s", qUtf8Printable(row.objectName), qUtf8Printable(appStageName(stage)));
    Q_EMIT pageShown(page);
}

} // namespace zelvon
