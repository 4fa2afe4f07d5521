// The one table from stage to page: which screen fills the window in each stage. A screen built later
// replaces its row's maker; the object name stays the page's name.
#pragma once

#include <functional>
#include <vector>

#include <QString>
#include <QWidget>

#include "core/app_state/app_state.h"

namespace zelvon {

struct StagePage {
    AppStage stage;
    // The page's object name, by which tests and the debug output know it.
    QString objectName;
    // Makes a fresh page for the stage, as a child of the given parent: a page is built inside the root's scope,
    // so that everything its constructor makes finds the state above it.
    std::function<QWidget*(AppState&, QWidget* parent)> make;
    // Set on a row whose page may be made ahead, while the state still loads: brings such a page up to the state
    // at once when its stage comes, as a page made then would be.
    std::function<void(QWidget* page)> catchUp = {};
};

// The stage whose page the root view makes ahead while the state loads (a start without a profile leads there).
inline constexpr AppStage kStageMadeAhead = AppStage::signedOut;

// One row per stage, in the stage's order.
const std::vector<StagePage>& stagePages();
const StagePage& stagePage(AppStage stage);

// A page that stands for a screen not built yet: its name as a heading on the page's background.
class PlaceholderPage final : public QWidget {
    Q_OBJECT
public:
    PlaceholderPage(const QString& objectName, const QString& title, QWidget* parent = nullptr);
};

} // namespace zelvon
