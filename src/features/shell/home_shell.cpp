/*
 * Builds the frame around the destination pages and keeps it in step with the app state. The
 * constructor makes two sets of destination buttons, one for the rail and one for the bar, and a
 * click in either writes the navigation index to the state. The state comes back through
 * refresh(), which sets the style, icons, badges, current page, pairing strip and fill-request
 * card. Geometry takes a separate path: _applyWidth() picks rail or bar from the window's width
 * and ends in _placeCard(), because the card lies over the content outside its layout.
 */
#include "features/shell/home_shell.h"

#include "core/app_state/bridge_state.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/server_connections.h"
#include "features/shell/shell_overlays.h"
#include "features/shell/shell_pages.h"
#include "features/updates/update_views.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// One row per destination; its position in the table serves as navigation index, button id and
// page index at once. The strings are read as Latin-1.
struct ShellDestination {
    const char* label;
    Symbol glyph;
    // Names the destination's buttons and its page.
    const char* pageName;
};

constexpr ShellDestination kShellDestinations[HomeShell::destinationCount] = {
    {"Vault", Symbol::vault, "vaultScreen"},
    {"Servers", Symbol::servers, "serversScreen"},
    {"Teams", Symbol::teams, "teamsScreen"},
    {"Settings", Symbol::settings, "settingsScreen"},
};

// Must match the position of the Servers row above, since refresh() puts the session count on the
// buttons with this index.
constexpr int kShellServersIndex = 1;
constexpr int kShellCardMargin = 16;
constexpr int kShellCardAnimationMs = 220;

// Maps any index to a page that exists: 0, 1 and 2 stay as they are, while 3, -1 or 7 give 3.
// refresh() relies on this when it indexes the button arrays.
int shellPageIndex(int navIndex) {
    return navIndex >= 0 && navIndex <= 2 ? navIndex : 3;
}

} // namespace

HomeShell::HomeShell(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {
    setProperty("page", true);
    setAccessibleName(QStringLiteral("Zelvon"));

    _rail = new QWidget(this);
    _rail->setObjectName(QStringLiteral("navRail"));
    _rail->setAttribute(Qt::WA_StyledBackground);
    _railLayout = new QVBoxLayout(_rail);
    _railLayout->setContentsMargins(margins(space::m, space::l));
    _railLayout->setSpacing(space::s);
    _brand = new BrandIcon(36, _rail);
    _railLayout->addWidget(_brand, 0, Qt::AlignHCenter);
    _railLayout->addSpacing(space::l);
    // A button group is exclusive by default, so checking one button unchecks the others of its
    // group. The id given to each button is the index that idClicked passes on.
    _railGroup = new QButtonGroup(this);
    for (int i = 0; i < destinationCount; ++i) {
        _railButtons[static_cast<std::size_t>(i)] = _destinationButton(i, true, _rail);
        _railGroup->addButton(_railButtons[static_cast<std::size_t>(i)], i);
        _railLayout->addWidget(_railButtons[static_cast<std::size_t>(i)]);
    }
    _railLayout->addStretch(1);

    _divider = new QFrame(this);
    _divider->setObjectName(QStringLiteral("navDivider"));
    _divider->setFrameShape(QFrame::VLine);
    _divider->setFixedWidth(1);

    auto* column = new QWidget(this);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(margins(space::none));
    columnLayout->setSpacing(space::none);
    _content = new QWidget(column);
    _content->setObjectName(QStringLiteral("shellContent"));
    auto* contentLayout = new QVBoxLayout(_content);
    contentLayout->setContentsMargins(margins(space::none));
    contentLayout->setSpacing(space::none);
    _strip = new ExtensionRequestStrip(state, _content);
    contentLayout->addWidget(_strip);
    _pages = new QStackedWidget(_content);
    _pages->setObjectName(QStringLiteral("shellPages"));
    for (int i = 0; i < destinationCount; ++i)
        _pages->addWidget(makeShellPage(i, state, _pages));
    // The pages are not added to contentLayout directly: they are handed to the banner, which
    // takes all the height the strip leaves.
    contentLayout->addWidget(new UpdateBanner(state, _pages, _content), 1);
    columnLayout->addWidget(_content, 1);

    _bar = new QWidget(column);
    _bar->setObjectName(QStringLiteral("navBar"));
    _bar->setAttribute(Qt::WA_StyledBackground);
    auto* barLayout = new QHBoxLayout(_bar);
    barLayout->setContentsMargins(margins(space::s, space::xs + space::xxs));
    barLayout->setSpacing(space::xs);
    _barGroup = new QButtonGroup(this);
    for (int i = 0; i < destinationCount; ++i) {
        _barButtons[static_cast<std::size_t>(i)] = _destinationButton(i, false, _bar);
        _barGroup->addButton(_barButtons[static_cast<std::size_t>(i)], i);
        barLayout->addWidget(_barButtons[static_cast<std::size_t>(i)], 1);
    }
    columnLayout->addWidget(_bar);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(margins(space::none));
    root->setSpacing(space::none);
    root->addWidget(_rail);
    root->addWidget(_divider);
    root->addWidget(column, 1);

    // idClicked comes from a click and not from setChecked(), so refresh() can check buttons
    // without writing the index back to the state.
    connect(_railGroup, &QButtonGroup::idClicked, this, [this](int index) { _state.setNavIndex(index); });
    connect(_barGroup, &QButtonGroup::idClicked, this, [this](int index) { _state.setNavIndex(index); });
    // The keyboard can come and go without a resize of the window, which resizeEvent() alone would
    // miss.
    if (QInputMethod* input = QGuiApplication::inputMethod())
        connect(input, &QInputMethod::keyboardRectangleChanged, this, [this] { _applyWidth(); });

    new RefreshCoalescer(state, this, [this] { refresh(); });
    // Both calls touch the rail, the bar and the pages, so they have to follow the building above.
    // As _styledFor starts null and _badge at -1, this first refresh sets the style sheet and
    // every icon.
    refresh();
    _applyWidth();
}

HomeShell::~HomeShell() = default;

// Leaves the button without an icon, which refresh() sets once theme and session count are known.
// Index 0 for the rail gives the object name railDestination_vaultScreen.
QToolButton* HomeShell::_destinationButton(int index, bool rail, QWidget* parent) {
    const ShellDestination& destination = kShellDestinations[index];
    auto* button = new QToolButton(parent);
    button->setObjectName(
        QStringLiteral("%1_%2").arg(rail ? QStringLiteral("railDestination") : QStringLiteral("barDestination"),
                                    QString::fromLatin1(destination.pageName)));
    // The style sheet from _applyStyle() selects the buttons by this property.
    button->setProperty("nav", true);
    button->setText(QString::fromLatin1(destination.label));
    button->setAccessibleName(button->text());
    button->setCheckable(true);
    setAccessibleRole(button, QAccessible::PageTab);
    button->setIconSize(QSize(24, 24));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

QWidget* HomeShell::currentDestinationPage() const {
    return _pages->currentWidget();
}

// Themes are compared by address, so the sheet is built again only when currentTheme() returns
// another object. This spares a restyling of the whole widget tree at each refresh.
void HomeShell::_applyStyle() {
    const Theme& theme = currentTheme();
    if (_styledFor == &theme)
        return;
    _styledFor = &theme;
    auto c = [&](ColorRole role) { return theme.color(role).name(); };
    setStyleSheet(QStringLiteral("QWidget#navRail, QWidget#navBar { background: %1; }\n"
                                 "QToolButton[nav=\"true\"] { border: none; border-radius: 16px; padding: 6px 12px; "
                                 "color: %2; }\n"
                                 "QToolButton[nav=\"true\"]:checked { background: %3; color: %4; font-weight: 600; }\n"
                                 "QToolButton[nav=\"true\"]:hover:!checked { background: %5; }\n")
                      .arg(c(ColorRole::surfaceContainerLow), c(ColorRole::onSurfaceVariant),
                           c(ColorRole::primaryContainer), c(ColorRole::onPrimaryContainer),
                           c(ColorRole::surfaceContainerHigh)));
}

void HomeShell::refresh() {
    const Theme& theme = currentTheme();
    // Has to be read before _applyStyle(), which stores the new theme in _styledFor and would make
    // this comparison false.
    const bool restyle = _styledFor != &theme;
    _applyStyle();

    const int sessions = static_cast<int>(_state.part<ServerConnections>().sessions().size());
    // The icons have the theme's colours and the count painted into them, so a change of either
    // means drawing them anew; otherwise they are kept.
    if (restyle || sessions != _badge) {
        _badge = sessions;
        for (int i = 0; i < destinationCount; ++i) {
            const int badge = i == kShellServersIndex ? sessions : 0;
            const QIcon icon = toggleSymbolIcon(kShellDestinations[i].glyph, theme.color(ColorRole::onSurfaceVariant),
                                                theme.color(ColorRole::onPrimaryContainer), badge,
                                                theme.color(ColorRole::error), theme.color(ColorRole::onError));
            for (QToolButton* button :
                 {_railButtons[static_cast<std::size_t>(i)], _barButtons[static_cast<std::size_t>(i)]}) {
                button->setIcon(icon);
                // Setting an invalid QVariant removes the dynamic property, so a button without a
                // count has no badge property at all.
                button->setProperty("badge", badge > 0 ? QVariant(QString::number(badge)) : QVariant());
                const QString name = QString::fromLatin1(kShellDestinations[i].label);
                button->setAccessibleName(badge > 0 ? QStringLiteral("%1, %2 open").arg(name).arg(badge) : name);
            }
        }
    }

    const int page = shellPageIndex(_state.navIndex);
    _pages->setCurrentIndex(page);
    _railButtons[static_cast<std::size_t>(page)]->setChecked(true);
    _barButtons[static_cast<std::size_t>(page)]->setChecked(true);

    const BridgeState* bridge = _state.existingPart<BridgeState>();
    // The bridge part may not exist yet; the strip then gets no request, just as when no extension
    // is asking.
    _strip->setExtension(bridge ? bridge->extensionRequest() : std::nullopt);

    std::shared_ptr<FillRequest> pending = shell_bridge::pendingFill(_state);
    // Compares the pointers, not the contents: while the same request is pending, its card and any
    // running animation are left alone.
    if (pending != _cardRequest)
        _showCard(pending);
}

// Sends the present card away, if there is one, and brings in a card for the new request. A null
// request only does the first half.
void HomeShell::_showCard(const std::shared_ptr<FillRequest>& request) {
    _cardRequest = request;
    if (FillRequestCard* old = _card) {
        // Cleared first so that _placeCard() no longer finds the old card and cannot pull it back
        // while it slides out.
        _card = nullptr;
        // The card leaves the way it came: fading and sliding down a quarter of its height.
        if (_leavingCard)
            _leavingCard->deleteLater();
        _leavingCard = old;
        auto* fade = new QGraphicsOpacityEffect(old);
        old->setGraphicsEffect(fade);
        auto* leave = new QParallelAnimationGroup(old);
        auto* opacity = new QPropertyAnimation(fade, "opacity", leave);
        opacity->setStartValue(1.0);
        opacity->setEndValue(0.0);
        auto* slide = new QPropertyAnimation(old, "pos", leave);
        slide->setStartValue(old->pos());
        // A card 200 pixels high ends 50 pixels lower than it stood.
        slide->setEndValue(old->pos() + QPoint(0, old->height() / 4));
        for (QPropertyAnimation* part : {opacity, slide}) {
            part->setDuration(kShellCardAnimationMs);
            part->setEasingCurve(QEasingCurve::InCubic);
        }
        connect(leave, &QAbstractAnimation::finished, old, &QObject::deleteLater);
        // The card stays visible for the length of the animation, but its buttons must not answer
        // any more.
        old->setEnabled(false);
        leave->start();
    }
    if (!request)
        return;
    auto* card = new FillRequestCard(_state, request, _content);
    _card = card;
    card->show();
    card->raise();
    // Must come before the slide is set up, because the animation takes card->pos() as its final
    // place.
    _placeCard();
    auto* fade = new QGraphicsOpacityEffect(card);
    card->setGraphicsEffect(fade);
    auto* come = new QParallelAnimationGroup(card);
    auto* opacity = new QPropertyAnimation(fade, "opacity", come);
    opacity->setStartValue(0.0);
    opacity->setEndValue(1.0);
    auto* slide = new QPropertyAnimation(card, "pos", come);
    slide->setStartValue(card->pos() + QPoint(0, card->height() / 4));
    slide->setEndValue(card->pos());
    for (QPropertyAnimation* part : {opacity, slide}) {
        part->setDuration(kShellCardAnimationMs);
        part->setEasingCurve(QEasingCurve::OutCubic);
    }
    // Once the card is fully opaque the effect has no further use, and removing it lets the card
    // paint directly again.
    connect(come, &QAbstractAnimation::finished, card, [card] { card->setGraphicsEffect(nullptr); });
    // Kept so that a resize can stop the animation. The pointer turns null by itself when the
    // finished animation is deleted.
    _cardIntro = come;
    come->start(QAbstractAnimation::DeleteWhenStopped);
}

void HomeShell::_placeCard(bool resized) {
    if (!_card)
        return;
    // A new size while the card comes in puts it straight into its place.
    auto* intro = qobject_cast<QAbstractAnimation*>(_cardIntro.data());
    if (resized && intro) {
        _cardIntro = nullptr;
        intro->stop();
        // stop() before the end does not emit finished, so the handler set in _showCard() does not
        // run; without this line the card would stay half transparent.
        _card->setGraphicsEffect(nullptr);
    }
    const QRect area = _content->rect();
    int width = 0;
    int left = 0;
    // The local width hides the method, hence this->. With a rail the card sits at the right: in
    // an area 1000 wide, a card of 320 starts at 1000 - 16 - 320 = 664.
    if (this->width() >= railWidth) {
        width = std::min(FillRequestCard::maxWidth, std::max(_card->sizeHint().width(), 320));
        left = area.width() - kShellCardMargin - width;
    } else {
        // With the bar the card fills the area between the margins, up to its maximum, and is
        // centred there. An area narrower than both margins gives 0 instead of a negative width.
        const int layer = std::max(0, area.width() - 2 * kShellCardMargin);
        width = std::min(FillRequestCard::maxWidth, layer);
        left = kShellCardMargin + (layer - width) / 2;
    }
    // heightForWidth() is -1 for a widget whose height does not depend on its width; the size hint
    // is used then.
    const int height = _card->heightForWidth(width) > 0 ? _card->heightForWidth(width) : _card->sizeHint().height();
    _card->setGeometry(left, area.height() - kShellCardMargin - height, width, height);
}

// Both limits belong to the wider mode: 839 gives the bar, 840 the compact rail and 1200 the
// extended one.
void HomeShell::_applyWidth(bool resized) {
    const int w = width();
    const NavMode mode = w >= extendedRailWidth ? NavMode::extendedRail
                         : w >= railWidth       ? NavMode::compactRail
                                                : NavMode::bar;
    _mode = mode;
    const bool rail = mode != NavMode::bar;
    _rail->setVisible(rail);
    _divider->setVisible(rail);
    // The on-screen keyboard, where there is one, covers the bottom bar: it is left out while it shows.
    const QInputMethod* input = QGuiApplication::inputMethod();
    const bool keyboardShown = input && input->isVisible() && input->keyboardRectangle().height() > 0;
    _bar->setVisible(!rail && !keyboardShown);
    const bool extended = mode == NavMode::extendedRail;
    // Both limits are set on each pass, since those of the previous mode would otherwise remain,
    // such as the 96 pixels of the compact rail.
    _rail->setMinimumWidth(extended ? 200 : 0);
    _rail->setMaximumWidth(extended ? QWIDGETSIZE_MAX : 96);
    for (QToolButton* button : _railButtons) {
        button->setToolButtonStyle(extended ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextUnderIcon);
        button->setProperty("extended", extended);
    }
    _railLayout->setAlignment(_brand, extended ? Qt::AlignLeft : Qt::AlignHCenter);
    _placeCard(resized);
}

void HomeShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _applyWidth(true);
}

// No layout manages the card, so it has to be placed again when the layout around it is asked to
// change.
bool HomeShell::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        _placeCard();
    return handled;
}

} // namespace zelvon
