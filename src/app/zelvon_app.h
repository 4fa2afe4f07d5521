// The root view: holds the one AppState for every screen below it, watches activity for the idle lock,
// applies the theme the user chose, and shows the one page of the current stage. A stage change drops the
// previous page with everything on it (its dialogs too) and builds the new stage's page afresh.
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

private:
    void _showStage(AppStage stage);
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
};

} // namespace zelvon
