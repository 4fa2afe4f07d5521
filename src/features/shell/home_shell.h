// The screen of the ready stage: the frame around the four destinations of the open vault (Vault, Servers,
// Teams, Settings). Wide windows get a navigation rail at the left edge, narrow ones a bar at the bottom. Above
// the destination's page the browser-extension pairing strip shows while an extension asks to be allowed; over
// the page, at the bottom right, the card through which the user answers a browser's fill request.
#pragma once

#include <array>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "core/app_state/app_state.h"

class QButtonGroup;
class QFrame;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class BrandIcon;
class ExtensionRequestStrip;
class FillRequest;
class FillRequestCard;

class HomeShell final : public QWidget {
    Q_OBJECT
public:
    // From this width on the rail replaces the bottom bar; from the second on it is extended.
    static constexpr int railWidth = 840;
    static constexpr int extendedRailWidth = 1200;
    static constexpr int destinationCount = 4;

    explicit HomeShell(AppState& state, QWidget* parent = nullptr);
    ~HomeShell() override;

    // The page shown for the destination index (any index but 0, 1 and 2 shows the settings page).
    QWidget* currentDestinationPage() const;
    // Follows the state now.
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    enum class NavMode { bar, compactRail, extendedRail };

    void _applyWidth(bool resized = false);
    void _applyStyle();
    // Places the card in its corner; `resized` ends an animation that would carry it to the old place.
    void _placeCard(bool resized = false);
    void _showCard(const std::shared_ptr<FillRequest>& request);
    QToolButton* _destinationButton(int index, bool rail, QWidget* parent);

    AppState& _state;
    QWidget* _rail;
    QVBoxLayout* _railLayout;
    BrandIcon* _brand;
    QFrame* _divider;
    QWidget* _content;
    ExtensionRequestStrip* _strip;
    QStackedWidget* _pages;
    QWidget* _bar;
    QButtonGroup* _railGroup;
    QButtonGroup* _barGroup;
    std::array<QToolButton*, destinationCount> _railButtons{};
    std::array<QToolButton*, destinationCount> _barButtons{};
    QPointer<FillRequestCard> _card;
    QPointer<FillRequestCard> _leavingCard;
    QPointer<QObject> _cardIntro;
    std::shared_ptr<FillRequest> _cardRequest;
    NavMode _mode = NavMode::bar;
    const void* _styledFor = nullptr;
    int _badge = -1;
};

} // namespace zelvon
