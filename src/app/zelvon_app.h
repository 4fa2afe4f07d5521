// The root view: holds the one AppState for every screen below it, watches activity for the idle lock,
// applies the theme the user chose, and shows the one page of the current stage. A stage change drops the
// previous page with everything on it (its dialogs too) and builds the new stage's page afresh. While the state
// loads, once the splash is on the screen, the page of the stage a start most often leads to is made ahead, hidden,
// in the otherwise idle time; it is shown if that stage comes next, and dropped unused otherwise.
#pragma once

#include <optional>

#include <QPointer>

#include "app/activity_watcher.h"
#include "widgets/app_scope.h"

class QStackedWidget;

namespace zelvon {

class SecurityKeyPromptLayer;
class WindowsPasskeyPromptLayer;

class ZelvonApp final : public AppScope {
    Q_OBJECT
public:
    explicit ZelvonApp(AppState& state, QWidget* parent = nullptr);

    // The page of the current stage.
    QWidget* currentPage() const;
    std::optional<AppStage> shownStage() const { return _shown; }

    // Follows the state now instead of at the next turn of the event loop.
    void refresh();

Q_SIGNALS:
    // A new stage's page is shown.
    void pageShown(QWidget* page);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _showStage(AppStage stage);
    void _makeAhead();
    void _dropAhead();
    void _applyTheme();

    QStackedWidget* _stack;
    // The Windows plug-in's questions over every page, once its service runs.
    WindowsPasskeyPromptLayer* _windowsPromptLayer;
    // The security key's questions over every page, once the passkey services run.
    SecurityKeyPromptLayer* _promptLayer;
    ActivityWatcher* _watcher;
    QWidget* _cover;
    std::optional<AppStage> _shown;
    QPointer<QWidget> _page;
    // The page of kStageMadeAhead, made while the state loads and not shown yet.
    QPointer<QWidget> _ahead;
    bool _aheadPlanned = false;
};

} // namespace zelvon
