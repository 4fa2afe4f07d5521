/*
 * Builds the vault screen: an app bar, a search field, rows of filter chips, two banners, the item
 * list and, in a wide window, a detail pane beside it. User input changes the filters or the
 * selected id and then calls refresh(), which works out what is shown from the app state and those
 * fields. The list is refreshed before the content page and the detail pane, because both go by
 * what it leaves behind: the model's rows and the last selected row. The dialog flows are
 * coroutines that check, after waiting for a dialog, that the screen is still there before they go
 * on.
 */
#include "features/vault/vault_screen.h"

#include <algorithm>

#include <QAction>
#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "core/api/api_exception.h"
#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/sign_in.h"
#include "features/export/export_screen.h"
#include "features/import/import_screen.h"
#include "features/vault/item_detail.h"
#include "features/vault/item_editor.h"
#include "features/vault/requests_screen.h"
#include "features/vault/trash_screen.h"

#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The one opener lives in a function-local static and is handed out by reference, so that
// setVaultHealthOpener() can assign to it. It starts out empty, and calling an empty std::function
// throws: test it first.
VaultHealthOpener& vaultHealthOpener() {
    static VaultHealthOpener opener;
    return opener;
}

// A filter chip is never narrower than its label: the row scrolls instead. The style sheet's smallest button width
// is set again on every restyle and would let the row squeeze a chip's label, so the chip's width is put back to
// what its label needs in the style it has now (its font, padding and icon), not to a width worked out beforehand.
class VaultChipButton : public QPushButton {
public:
    VaultChipButton(const QIcon& icon, const QString& text, QWidget* parent)
        : QPushButton(icon, text, parent) {}

    void keepWidth() { setMinimumWidth(sizeHint().width()); }

protected:
    // The style is applied when the chip is first shown (Polish) and again on every theme change (StyleChange).
    bool event(QEvent* event) override {
        // The base class goes first, so that the new style or font is already in effect when
        // keepWidth() asks for the size hint.
        const bool handled = QPushButton::event(event);
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange ||
            event->type() == QEvent::FontChange)
            keepWidth();
        return handled;
    }
};

QPushButton* vaultChip(const QString& text, const QIcon& icon, QWidget* parent) {
    auto* chip = new VaultChipButton(icon, text, parent);
    // A click toggles a checkable button by itself, also the chip that is already chosen. The
    // click's handler then ends in refresh(), which sets the checked state again from the filters,
    // so the chosen chip stays on.
    chip->setCheckable(true);
    setAccessibleRole(chip, QAccessible::Button);
    chip->setAutoExclusive(false);
    chip->setProperty("outlined", true);
    chip->setProperty("chip", true);
    chip->setFixedHeight(34);
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    chip->setAccessibleName(text);
    chip->keepWidth();
    return chip;
}

// A selected chip is drawn filled, the others outlined.
void vaultSetChipSelected(QPushButton* chip, bool selected) {
    // This comes before the early return below: after a click on the chosen chip the "outlined"
    // property is still right, but the click has just unchecked the button.
    chip->setChecked(selected);
    // "outlined" is the opposite of selected. An outlined chip that stays unselected compares true
    // with true and returns, which spares a restyle for each chip on every refresh; one that
    // becomes selected compares true with false and goes on.
    if (chip->property("outlined").toBool() == !selected)
        return;
    chip->setProperty("outlined", !selected);
    // A style sheet rule that goes by a property is not looked at again when the property changes.
    // Taking the style off and putting it back makes the new look appear.
    chip->style()->unpolish(chip);
    chip->style()->polish(chip);
    // The class has no Q_OBJECT macro, so qobject_cast could not find it. The width is measured
    // again because the filled and the outlined style may need different room.
    if (auto* own = dynamic_cast<VaultChipButton*>(chip))
        own->keepWidth();
}

void vaultClearRow(QHBoxLayout* row) {
    // takeAt() hands the layout item over to the caller, so it is deleted here. The widget goes by
    // deleteLater(), since the row can be rebuilt from within the click of a chip that sits in it.
    // A stretch has no widget and loses just its item.
    while (QLayoutItem* child = row->takeAt(0)) {
        if (QWidget* widget = child->widget())
            widget->deleteLater();
        delete child;
    }
}

// One text field in a small dialog; answers the text (trimmed when asked), or nothing when cancelled.
class VaultPromptDialog final : public QDialog {
public:
    VaultPromptDialog(QWidget* parent, const QString& title, const QString& label, const QString& help,
                      const QString& confirmLabel, bool secret, bool trim)
        : QDialog(parent)
        , _trim(trim) {
        setObjectName(secret ? QStringLiteral("signInAgainDialog") : QStringLiteral("twoFactorDialog"));
        setWindowTitle(title);
        setAccessibleName(title);
        auto* layout = new QVBoxLayout(this);
        auto* heading = new Heading(title, this);
        heading->setProperty("textStyle", QStringLiteral("titleMedium"));
        layout->addWidget(heading);
        auto* caption = new QLabel(label, this);
        caption->setTextFormat(Qt::PlainText);
        layout->addWidget(caption);
        // Both fields are held as a QLineEdit, so the rest of the dialog treats them alike;
        // reading the text is the exception, see _take().
        if (secret)
            _field = new SecretField(this);
        else
            _field = new QLineEdit(this);
        _field->setObjectName(QStringLiteral("promptField"));
        _field->setAccessibleName(label);
        caption->setBuddy(_field);
        layout->addWidget(_field);
        if (!help.isEmpty()) {
            auto* line = new QLabel(help, this);
            line->setTextFormat(Qt::PlainText);
            line->setProperty("textStyle", QStringLiteral("muted"));
            layout->addWidget(line);
        }
        auto* ok = new QPushButton(confirmLabel, this);
        ok->setObjectName(QStringLiteral("confirmButton"));
        ok->setDefault(true);
        layout->addLayout(dialogButtonRow(dialogCancelButton(this), ok));
        connect(ok, &QPushButton::clicked, this, [this] { _take(); });
        connect(_field, &QLineEdit::returnPressed, this, [this] { _take(); });
        _field->setFocus();
    }
    // Moves the answer out and leaves an empty text behind, so a second call answers an empty
    // text.
    QString takeAnswer() { return std::exchange(_answer, QString()); }

private:
    void _take() {
        // A secret field answers its secret through its own text(); the line edit underneath holds bullets.
        const QString text = enteredText(_field);
        // Spaces can be part of a password, so signInAgain() asks for it untrimmed; the two-factor
        // code is asked for trimmed, and " 123 456 " would come out as "123 456".
        _answer = _trim ? text.trimmed() : text;
        accept();
    }
    bool _trim;
    QLineEdit* _field;
    QString _answer;
};

// The texts are taken by value because a coroutine runs on after the statement that called it:
// references to the caller's temporaries would dangle once the dialog is waited for. The context
// is used just before the first wait.
QCoro::Task<std::optional<QString>> vaultPrompt(QWidget* context, QString title, QString label, QString help,
                                                QString confirmLabel, bool secret, bool trim) {
    auto* dialog = new VaultPromptDialog(dialogParent(context), title, label, help, confirmLabel, secret, trim);
    // The dialog can be destroyed while it is waited for, for instance together with its parent.
    // The guarded pointer then reads null and the prompt counts as cancelled.
    QPointer<VaultPromptDialog> alive = dialog;
    auto shown = awaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !alive)
        co_return std::nullopt;
    // An accepted but empty field answers an empty text, which is not the same as the nothing of a
    // cancelled dialog; callers have to test for both.
    co_return alive->takeAnswer();
}

// Errors pass through to the caller. The first attempt in signInAgain() relies on that: it learns
// from the ApiException that a code is needed.
QCoro::Task<> vaultReauthenticate(AppState* state, QString password, std::optional<QString> code) {
    auto running = state->part<SignIn>().reauthenticate(std::move(password), std::move(code));
    co_await running;
}

QCoro::Task<> vaultRefresh(AppState* state, bool full) {
    auto running = state->part<RefreshCycle>().refresh(full);
    co_await running;
}

// The item list, with room at the sides and under the last row for the floating button. It knows whether the
// pointer is over its rows, and tells when the pointer leaves them.
class VaultListView final : public QListView {
public:
    explicit VaultListView(QWidget* parent)
        : QListView(parent) {
        // The margins shrink the viewport itself, so rows are not drawn in them. Of the 88 at the
        // bottom, a "New item" button 48 high with its gap of 16 takes 64, which leaves 24 between
        // the button and the rows.
        setViewportMargins(8, 0, 8, 88);
        // Rows elide their texts to the list's width; there is nothing to scroll to sideways.
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

    bool pointerOver() const { return _pointerOver; }
    void setOnPointerLeft(std::function<void()> left) { _left = std::move(left); }

protected:
    bool viewportEvent(QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::MouseMove:
        case QEvent::HoverMove:
            // A move counts as well as an entry, so the flag also becomes right when the pointer
            // was already there and no Enter came. Moves without a pressed button arrive because
            // the screen turns mouse tracking on for the list.
            _pointerOver = true;
            break;
        case QEvent::Leave:
            // The flag is cleared before the callback runs, and the order matters: the callback
            // refreshes the list, which asks pointerOver() whether to keep the held order. Were it
            // still true, the list would not take its own order. A second Leave in a row calls
            // nothing.
            if (std::exchange(_pointerOver, false) && _left)
                _left();
            break;
        default:
            break;
        }
        return QListView::viewportEvent(event);
    }

private:
    bool _pointerOver = false;
    std::function<void()> _left;
};

// A row of chips wider than the screen: an ordinary wheel scrolls it sideways, and a fade at an edge shows that more
// chips lie beyond it.
class VaultChipStrip final : public QScrollArea {
public:
    explicit VaultChipStrip(QWidget* parent)
        : QScrollArea(parent)
        , _fades(new QWidget(this)) {
        // The overlay lies over the chips; without this attribute it would take their clicks.
        _fades->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The overlay is a plain QWidget without a paintEvent of its own, so this strip catches
        // its paint events in eventFilter() and draws the fades from there.
        _fades->installEventFilter(this);
        // Whether an edge needs a fade depends on the bar's value and on its range. The value
        // changes with scrolling, the range when chips come or go or the strip gets another width,
        // so both repaint the overlay.
        connect(horizontalScrollBar(), &QScrollBar::valueChanged, _fades, [this] { _fades->update(); });
        connect(horizontalScrollBar(), &QScrollBar::rangeChanged, _fades, [this] { _fades->update(); });
    }

    // Whether chips lie beyond the left or the right edge.
    bool moreBefore() const { return horizontalScrollBar()->value() > horizontalScrollBar()->minimum(); }
    // With a range of 0 to 200, a value of 0 has chips only after, 200 only before and 90 on both
    // sides. When all the chips fit, the range is 0 to 0 and neither holds.
    bool moreAfter() const { return horizontalScrollBar()->value() < horizontalScrollBar()->maximum(); }

protected:
    void wheelEvent(QWheelEvent* event) override {
        const QPoint delta = event->angleDelta();
        // A sideways movement, as from a touchpad, is used as it is; an ordinary wheel gives only
        // y, which is taken instead.
        const int step = delta.x() != 0 ? delta.x() : delta.y();
        QScrollBar* bar = horizontalScrollBar();
        // With nothing to scroll the event is left to the parent, so that a short strip does not
        // swallow the wheel.
        if (step == 0 || bar->maximum() == bar->minimum()) {
            event->ignore();
            return;
        }
        // One notch of an ordinary wheel is 120, so it moves the strip by 60 pixels. Turning it
        // towards the user gives -120, which raises the value and brings the chips on the right
        // into view. The bar keeps the value within its range.
        bar->setValue(bar->value() - step / 2);
        event->accept();
    }

    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // The overlay is in no layout, so it has to follow the strip's size by hand, and it is
        // raised to stay above the viewport that holds the chips.
        _fades->setGeometry(rect());
        _fades->raise();
    }

    // Answering true ends the handling of the paint event: the fades are all the overlay draws.
    // Other events go on to the scroll area's own filter.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _fades && event->type() == QEvent::Paint) {
            _paintFades();
            return true;
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    void _paintFades() {
        constexpr int width = 40;
        QPainter painter(_fades);
        // The colour is read at each paint, so a repaint after a theme change uses the new
        // surface. The clear end is the same colour with an alpha of 0, so that just the opacity
        // changes along the fade.
        const QColor surface = currentTheme().color(ColorRole::surface);
        QColor clear = surface;
        clear.setAlpha(0);
        if (moreBefore()) {
            QLinearGradient fade(0, 0, width, 0);
            fade.setColorAt(0, surface);
            fade.setColorAt(1, clear);
            painter.fillRect(QRect(0, 0, width, _fades->height()), fade);
        }
        if (moreAfter()) {
            // The gradient is given in the overlay's coordinates, so it has to start where the
            // rectangle does. With an overlay 360 wide it runs from clear at 320 to the full
            // surface colour at 360.
            QLinearGradient fade(_fades->width() - width, 0, _fades->width(), 0);
            fade.setColorAt(0, clear);
            fade.setColorAt(1, surface);
            painter.fillRect(QRect(_fades->width() - width, 0, width, _fades->height()), fade);
        }
    }

    QWidget* _fades;
};

} // namespace

// The kind travels through the row: it is stored as an int in the row's data and turned back into
// the enum when the row is chosen. It is set before accept(), so whoever waits for the dialog can
// read it as soon as the dialog closes.
NewItemSheet::NewItemSheet(QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("newItemSheet"));
    setWindowTitle(QStringLiteral("New item"));
    setAccessibleName(QStringLiteral("New item"));
    auto* layout = new QVBoxLayout(this);
    auto* list = new QListWidget(this);
    list->setObjectName(QStringLiteral("newItemKinds"));
    list->setIconSize(QSize(24, 24));
    for (const VaultItemType type :
         {VaultItemType::login, VaultItemType::sshKey, VaultItemType::apiKey, VaultItemType::note}) {
        auto* row = new QListWidgetItem(itemKindIcon(type), vaultItemTypeDisplayName(type), list);
        row->setData(Qt::UserRole, int(type));
        row->setSizeHint(QSize(0, 48));
    }
    // Room for four rows of 48, which are 192 of the 208, so the list shows without scrolling. A
    // further kind in the loop above needs a greater height here.
    list->setMinimumSize(320, 4 * 50 + 8);
    const auto choose = [this](QListWidgetItem* row) {
        _chosen = VaultItemType(row->data(Qt::UserRole).toInt());
        accept();
    };
    // itemClicked tells of the mouse; itemActivated adds the keyboard, such as Enter on the
    // current row.
    connect(list, &QListWidget::itemClicked, this, choose);
    connect(list, &QListWidget::itemActivated, this, choose);
    layout->addWidget(list);
}

QWidget* makeItemDetail(const QString& itemId, std::function<void()> onRemoved, QWidget* parent) {
    return new ItemDetail(itemId, std::move(onRemoved), parent);
}

// To be offered in the menu, the opener has to be set before a VaultScreen is built, since the
// constructor enables the entry just once. The click looks the opener up afresh, so a later one
// replaces what an enabled entry opens.
void setVaultHealthOpener(VaultHealthOpener opener) {
    vaultHealthOpener() = std::move(opener);
}

// Makes and connects the widgets first and calls refresh() last, because refresh() touches nearly
// all of them. A new widget that refresh() uses has to be made before that call.
VaultScreen::VaultScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _appState(state)
    , _pages(new PageStack(this))
    , _main(new QWidget(_pages)) {
    setObjectName(QStringLiteral("vaultScreen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->addWidget(_pages);
    // The whole list screen is the stack's main page; in a narrow window open() pushes an item's
    // page over it, and popPage() brings the list back.
    _pages->setMainPage(_main);
    // Made before the shell joins the window, so the state comes from the caller rather than the scope.
    new RefreshCoalescer(state, this, [this] { refresh(); });

    auto* mainLayout = new QVBoxLayout(_main);
    mainLayout->setContentsMargins(margins(space::none));
    mainLayout->setSpacing(space::none);
    auto* bar = new QWidget(_main);
    bar->setObjectName(QStringLiteral("appBar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(space::l, space::s + space::xxs, space::l, space::xs + space::xxs);
    auto* title = new Heading(QStringLiteral("Vault"), bar);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setProperty("textStyle", QStringLiteral("titleLarge"));
    barRow->addWidget(title, 1);
    _requests = makeBarButton(Icon::shieldCheck, QStringLiteral("Access requests"),
                              QStringLiteral("accessRequestsButton"), bar);
    _requests->setIconSize(QSize(22, 22));
    _requests->setFixedSize(40, 40);
    _requestsBadge = new QLabel(_requests);
    _requestsBadge->setObjectName(QStringLiteral("accessRequestsBadge"));
    _requestsBadge->setAlignment(Qt::AlignCenter);
    _requestsBadge->setProperty("badge", true);
    {
        const Theme& theme = currentTheme();
        _requestsBadge->setStyleSheet(
            QStringLiteral("background: %1; color: %2; border-radius: 8px; font-size: 10px; "
                           "font-weight: 600; padding: 0 4px;")
                .arg(theme.color(ColorRole::error).name(), theme.color(ColorRole::onError).name()));
    }
    // At 16 by 16 the corner radius of 8 makes a circle; a longer number widens the badge into a
    // pill.
    _requestsBadge->setMinimumSize(16, 16);
    _requestsBadge->hide();
    connect(_requests, &QToolButton::clicked, this, &VaultScreen::accessRequestsAsked);
    // The screen listens to its own signal, so emitting accessRequestsAsked opens the requests
    // just as a click on the button does.
    connect(this, &VaultScreen::accessRequestsAsked, this, [this] { openRequests(this); });
    barRow->addWidget(_requests);
    QToolButton* more =
        makeBarButton(symbolIcon(Symbol::more, this), QStringLiteral("More"), QStringLiteral("moreButton"), bar);
    more->setIconSize(QSize(22, 22));
    more->setFixedSize(40, 40);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    auto* moreMenu = new QMenu(more);
    moreMenu->setObjectName(QStringLiteral("moreMenu"));
    moreMenu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 32px; padding: 8px 24px 8px 16px; }"));
    auto* importing = new QAction(QStringLiteral("Import…"), moreMenu);
    importing->setObjectName(QStringLiteral("importAction"));
    connect(importing, &QAction::triggered, this, [this] { startViewTask(this, openImport(this)); });
    moreMenu->addAction(importing);
    // The lambda captures nothing and gets the widget to open at as its argument, so it does not
    // depend on this screen's lifetime.
    setExportOpener([](QWidget* at) { startViewTask(at, openExport(at)); });
    moreMenu->addActions(trashAndExportMenuItems(this, moreMenu));
    auto* health = new QAction(QStringLiteral("Vault health"), moreMenu);
    health->setObjectName(QStringLiteral("vaultHealthAction"));
    health->setEnabled(static_cast<bool>(vaultHealthOpener()));
    connect(health, &QAction::triggered, this, [this] {
        if (vaultHealthOpener())
            vaultHealthOpener()(this);
    });
    moreMenu->addAction(health);
    more->setMenu(moreMenu);
    barRow->addWidget(more);
    auto* demo = new Pill(QStringLiteral("Demo data"), bar, tintedIcon(Icon::compass), QStringLiteral("secondary"));
    demo->setObjectName(QStringLiteral("demoPill"));
    _demoPill = demo->findChild<QLabel*>(QStringLiteral("pillLabel"));
    barRow->addWidget(demo);
    mainLayout->addWidget(bar);

    auto* body = new QWidget(_main);
    auto* bodyRow = new QHBoxLayout(body);
    bodyRow->setContentsMargins(margins(space::none));
    bodyRow->setSpacing(space::none);
    mainLayout->addWidget(body, 1);

    _column = new QWidget(body);
    _column->setObjectName(QStringLiteral("vaultListColumn"));
    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::xs);
    // The column and the pane have the same stretch, but they do not share the width evenly:
    // refresh() pins the column to listWidth in a wide window and hides the pane in a narrow one.
    bodyRow->addWidget(_column, 1);
    _divider = new QFrame(body);
    static_cast<QFrame*>(_divider)->setFrameShape(QFrame::VLine);
    bodyRow->addWidget(_divider);
    _detailPane = new QWidget(body);
    _detailPane->setObjectName(QStringLiteral("vaultDetailPane"));
    // The pane never holds the window wider than it is: it takes whatever the list leaves.
    _detailPane->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _detailLayout = new QVBoxLayout(_detailPane);
    _detailLayout->setContentsMargins(margins(space::none));
    bodyRow->addWidget(_detailPane, 1);

    // Search.
    auto* searchHost = new QWidget(_column);
    auto* searchRow = new QHBoxLayout(searchHost);
    searchRow->setContentsMargins(margins(space::l, space::xs));
    _search = new QLineEdit(searchHost);
    _search->setObjectName(QStringLiteral("vaultSearch"));
    _search->setPlaceholderText(QStringLiteral("Search vault"));
    _search->setAccessibleName(QStringLiteral("Search vault"));
    addFieldDecoration(_search, symbolIcon(Symbol::search, this), QStringLiteral("Search"));
    _clearSearch = _search->addAction(symbolIcon(Symbol::close, this), QLineEdit::TrailingPosition);
    _clearSearch->setObjectName(QStringLiteral("clearSearchAction"));
    _clearSearch->setToolTip(QStringLiteral("Clear search"));
    _clearSearch->setText(QStringLiteral("Clear search"));
    _clearSearch->setVisible(false);
    // Clearing the field emits textChanged, so the handler below empties the query, hides this
    // action and refreshes; nothing else has to be reset here.
    connect(_clearSearch, &QAction::triggered, _search, &QLineEdit::clear);
    connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        _filters.query = text;
        _clearSearch->setVisible(!text.isEmpty());
        refresh();
    });
    searchRow->addWidget(_search);
    column->addWidget(searchHost);

    // Kind chips.
    QHBoxLayout* kindRow = nullptr;
    QScrollArea* kindStrip = _chipRow(QStringLiteral("Filter by kind"), &kindRow);
    kindStrip->setObjectName(QStringLiteral("kindChips"));
    column->addWidget(kindStrip);
    for (const VaultKindFilter filter : allVaultKindFilters) {
        auto* chip = vaultChip(vaultKindFilterLabel(filter), {}, kindRow->parentWidget());
        chip->setObjectName(QStringLiteral("kindChip_") + vaultKindFilterLabel(filter));
        connect(chip, &QPushButton::clicked, this, [this, filter] { setKindFilter(filter); });
        // _chipRow() ends the row with a stretch, and the chips have to stay in front of it. For
        // the first chip the count is 1 and it goes to position 0; with three chips in place the
        // count is 4 and the next goes to 3.
        kindRow->insertWidget(kindRow->count() - 1, chip);
        // Kept in the order of allVaultKindFilters: _refreshChips() matches chips and filters by
        // their index.
        _kindChips.push_back(chip);
    }
    _orgRow = _chipRow(QStringLiteral("Filter by organization"), &_orgChips);
    _orgRow->setObjectName(QStringLiteral("orgChips"));
    column->addWidget(_orgRow);
    _groupRow = _chipRow(QString(), &_groupChips);
    _groupRow->setObjectName(QStringLiteral("groupChips"));
    column->addWidget(_groupRow);
    column->addSpacing(space::xs);

    // Banners.
    for (LiveRegion** banner : {&_rolledBack, &_unreadable}) {
        auto* text = new QLabel(_column);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setProperty("state", QStringLiteral("error"));
        text->setContentsMargins(space::l, space::none, space::l, space::xs);
        *banner = new LiveRegion(text, QString(), false, _column);
        column->addWidget(*banner);
    }
    _rolledBack->setObjectName(QStringLiteral("rolledBackBanner"));
    _unreadable->setObjectName(QStringLiteral("unreadableBanner"));

    // Content.
    _content = new QStackedWidget(_column);
    column->addWidget(_content, 1);
    _model = new VaultItemModel(state, this);
    _list = new VaultListView(_content);
    _list->setObjectName(QStringLiteral("vaultList"));
    static_cast<VaultListView*>(_list)->setOnPointerLeft([this] {
        // While the pointer was over the list, refreshes may have left new items at the end. When
        // no order is held, the list already stands in its own order and there is nothing to do.
        if (_model->holdsOrder())
            _refreshList(AppScope::read(this));
    });
    _list->setAccessibleName(QStringLiteral("Items"));
    _list->setModel(_model);
    _list->setItemDelegate(new VaultItemDelegate(_list));
    // The view measures one row and takes its height for all, so the delegate must not give rows
    // different heights.
    _list->setUniformItemSizes(true);
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    _list->setMouseTracking(true);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    connect(_list, &QListView::clicked, this,
            [this](const QModelIndex& index) { open(index.data(VaultItemModel::ItemIdRole).toString()); });
    connect(_list, &QListView::activated, this,
            [this](const QModelIndex& index) { open(index.data(VaultItemModel::ItemIdRole).toString()); });
    _content->addWidget(_list);
    const LoadingPage loading = makeLoadingPage(_content, QStringLiteral("Loading vault"), 120);
    loading.ring->setObjectName(QStringLiteral("vaultLoading"));
    _loading = loading.page;
    _content->addWidget(_loading);

    _newItem = new QPushButton(QStringLiteral("New item"), _main);
    _newItem->setIcon(symbolIcon(Symbol::plus, _newItem));
    _newItem->setObjectName(QStringLiteral("newItemButton"));
    _newItem->setProperty("filled", true);
    _newItem->setAccessibleName(QStringLiteral("New item"));
    _newItem->setMinimumHeight(48);
    connect(_newItem, &QPushButton::clicked, this, [this] { startViewTask(this, create()); });
    // The button floats over the list column: it follows the column wherever the layout puts it, also when the
    // screen was laid out while hidden (behind the quick-search window) and its layout only runs once it shows.
    _column->installEventFilter(this);
    body->installEventFilter(this);

    refresh();
}

// Makes an empty strip and hands the layout inside it back through row. The layout already ends
// with a stretch, which keeps the chips to the left; vaultClearRow() removes that too, so whoever
// refills a cleared row adds a new one.
QScrollArea* VaultScreen::_chipRow(const QString& label, QHBoxLayout** row) {
    auto* area = new VaultChipStrip(_column);
    area->setFixedHeight(44);
    // The inner widget fills the area, but does not get narrower than the chips' minimum widths.
    // When those add up to more than the area, the strip can be scrolled.
    area->setWidgetResizable(true);
    // The bar is hidden but still holds the position: the wheel moves it and the fades read it.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    area->setAccessibleName(label);
    auto* strip = new QWidget(area);
    *row = new QHBoxLayout(strip);
    (*row)->setContentsMargins(margins(space::l, space::xs));
    (*row)->setSpacing(space::s);
    (*row)->addStretch(1);
    area->setWidget(strip);
    return area;
}

// Answers for the window as it is now, while _wide is what the last refresh() laid the screen out
// for. resizeEvent() compares the two to see when the layout has to change.
bool VaultScreen::isWide() const {
    return window()->width() >= wideFrom;
}

void VaultScreen::setKindFilter(VaultKindFilter filter) {
    _filters.kind = filter;
    refresh();
}

// A group belongs to one organization, so the group filter is dropped when the organization
// changes and kept when the same one is chosen again. No value (all organizations) and the empty
// text (personal) count as different here.
void VaultScreen::selectOrganization(std::optional<QString> organizationId) {
    if (organizationId != _filters.organizationId)
        _filters.groupId.reset();
    _filters.organizationId = std::move(organizationId);
    refresh();
}

void VaultScreen::selectGroup(std::optional<QString> groupId) {
    _filters.groupId = std::move(groupId);
    refresh();
}

// In a wide window the item becomes the selected one and refresh() shows it in the pane. In a
// narrow one it gets a page of its own and _selected stays as it was.
void VaultScreen::open(const QString& itemId) {
    if (isWide()) {
        _selected = itemId;
        refresh();
        return;
    }
    // The page calls back later, when the item is removed; the guarded pointer keeps that call
    // from reaching a screen that is gone by then.
    QPointer<VaultScreen> self = this;
    auto* page = new ItemDetailPage(
        itemId,
        [self] {
            if (self)
                self->popPage();
        },
        _pages);
    pushPage(page);
}

// The search starts at the view itself and goes up through its parents, so a screen finds itself.
// Null when no VaultScreen is above, or for a null view.
VaultScreen* VaultScreen::of(QWidget* view) {
    for (QWidget* at = view; at; at = at->parentWidget())
        if (auto* screen = qobject_cast<VaultScreen*>(at))
            return screen;
    return nullptr;
}

void VaultScreen::pushPage(QWidget* page) {
    _pages->pushPage(page);
}

void VaultScreen::popPage(QWidget* page) {
    _pages->popPage(page);
}

QCoro::Task<> VaultScreen::create() {
    QPointer<VaultScreen> self = this;
    auto* sheet = new NewItemSheet(dialogParent(this));
    QPointer<NewItemSheet> alive = sheet;
    auto shown = awaitDialog(sheet);
    const int result = co_await shown;
    // The screen is tested first: when it was destroyed during the wait, "this" must not be used
    // any more, and the order of the tests keeps isStillShown() from being reached.
    if (!self || result != QDialog::Accepted || !alive || !alive->chosen() || !isStillShown(this))
        co_return;
    VaultItem item;
    item.type = *alive->chosen();
    auto editing = showItemEditor(this, item);
    const std::optional<VaultItem> saved = co_await editing;
    if (!self || !saved)
        co_return;
    // The new item becomes the selected one, so a wide window shows it in the pane. A narrow
    // window merely remembers it, and it appears there once the window gets wide.
    _selected = saved->id;
    refresh();
}

// Tries the password alone first. If the server answers that a second factor is needed, it asks
// for the code and tries once more with the same password. A cancelled or empty prompt ends the
// flow without a message.
QCoro::Task<> VaultScreen::signInAgain() {
    QPointer<VaultScreen> self = this;
    auto asking = vaultPrompt(this, QStringLiteral("Sign in again"), QStringLiteral("Password"), QString(),
                              QStringLiteral("Sign in"), true, false);
    std::optional<QString> password = co_await asking;
    if (!self || !password || password->isEmpty())
        co_return;
    AppState* state = &_appState;
    // Lives in this coroutine's frame, which waits for the first attempt below; that is why the
    // attempt can set it through a pointer.
    bool needsCode = false;
    const QString typed = *password;
    auto first = guard(this, [state, typed, &needsCode]() -> QCoro::Task<> {
        // The inner lambda is the coroutine, and it gets its values as parameters, which are
        // copied into its frame. Captures would live in the lambda object, which is gone at the
        // end of this statement while the coroutine may still be waiting.
        return [](AppState* s, QString pw, bool* twoFactor) -> QCoro::Task<> {
            try {
                auto running = vaultReauthenticate(s, pw, std::nullopt);
                co_await running;
            } catch (const ApiException& e) {
                // Just this one answer is turned into the flag; other errors are thrown on to
                // guard().
                if (e.code() != std::optional<std::string>("two_factor_required"))
                    throw;
                *twoFactor = true;
            }
        }(state, typed, &needsCode);
    });
    co_await first;
    // The flag is still false when the sign-in went through and also when it failed for another
    // reason: in both cases there is no code to ask for.
    if (!self || !needsCode || !isStillShown(this))
        co_return;
    auto askingCode = vaultPrompt(this, QStringLiteral("Two-factor code"), QStringLiteral("Code"),
                                  QStringLiteral("From your authenticator app, or a recovery code."),
                                  QStringLiteral("Verify"), false, true);
    const std::optional<QString> code = co_await askingCode;
    if (!self || !code || code->isEmpty())
        co_return;
    auto second = guard(this, [state, typed, code] { return vaultReauthenticate(state, typed, code); });
    co_await second;
}

void VaultScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A full refresh is needed only when the width crosses the limit between narrow and wide.
    // Otherwise the layout adapts by itself and just the floating button has to be moved.
    if (isWide() != _wide)
        refresh();
    _placeNewButton();
}

bool VaultScreen::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == _column || watched == _column->parentWidget()) &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        _placeNewButton();
    return QWidget::eventFilter(watched, event);
}

void VaultScreen::_placeNewButton() {
    const QSize hint = _newItem->sizeHint().expandedTo(QSize(140, 48));
    _newItem->resize(hint);
    // The column's geometry is relative to the body and the button's parent is _main, so the
    // body's position is added.
    const QRect area = _column->geometry().translated(_column->parentWidget()->pos());
    // In a wide window the button sits at the lower left of the column, in a narrow one at the
    // lower right. For a column 400 wide at 0, right() is 399, and a button 140 wide goes to 399 -
    // 140 - 16 = 243.
    const int x = _wide ? area.left() + 16 : area.right() - hint.width() - 16;
    _newItem->move(x, area.bottom() - hint.height() - 16);
    _newItem->raise();
}

// The changes made here can lead to a resize, and resizeEvent() may call refresh() again; the flag
// turns such a nested call into nothing, and it is not made up for later. The flag is cleared on
// the last line alone, so an early return in between would stop all later refreshes.
void VaultScreen::refresh() {
    if (_refreshing)
        return;
    _refreshing = true;
    AppState& state = _appState;
    // Settled before anything else, since the column, the list's selection, the detail pane and
    // the button's place all go by it.
    _wide = isWide();
    _demoPill->parentWidget()->setVisible(state.isDemo());
    {
        const std::size_t waiting = state.part<AccessRequests>().requestsToDecide().size();
        const QString tip = waiting > 0 ? QStringLiteral("Access requests: ") + QString::number(waiting) +
                                              QStringLiteral(" waiting for you")
                                        : QStringLiteral("Access requests");
        _requests->setToolTip(tip);
        _requests->setAccessibleName(tip);
        _requestsBadge->setText(QString::number(waiting));
        // The badge takes the size of its new text before it is moved, because its place is
        // counted from its width: 16 wide in the button of 40, it goes to 40 - 16 - 1 = 23.
        _requestsBadge->adjustSize();
        _requestsBadge->move(_requests->width() - _requestsBadge->width() - 1, 1);
        _requestsBadge->setVisible(waiting > 0);
    }
    // Equal limits fix the column at listWidth; the full range of 0 to QWIDGETSIZE_MAX lets it
    // fill a narrow window.
    _column->setMaximumWidth(_wide ? listWidth : QWIDGETSIZE_MAX);
    _column->setMinimumWidth(_wide ? listWidth : 0);
    _divider->setVisible(_wide);
    _detailPane->setVisible(_wide);
    _refreshChips(state);

    const auto bannerText = [](LiveRegion* banner, const QString& text) {
        // The cast relies on the constructor having put a QLabel into both banners.
        static_cast<QLabel*>(banner->child())->setText(text);
        banner->setMessage(text);
        banner->setVisible(!text.isEmpty());
    };
    bannerText(_rolledBack, rolledBackBannerText(state.rolledBackItems));
    bannerText(_unreadable, unreadableBannerText(state.unreadableVaults));

    _refreshList(state);
    _refreshContent(state);
    _refreshDetail(state);
    _placeNewButton();
    _refreshing = false;
}

void VaultScreen::_refreshChips(AppState& state) {
    for (std::size_t i = 0; i < _kindChips.size(); ++i)
        vaultSetChipSelected(_kindChips[i], allVaultKindFilters[i] == _filters.kind);

    const auto orgs = filterableOrganizations(state);
    // The chips are rebuilt only when this key changes, so an ordinary refresh leaves them, and
    // the focus on them, in place. The control characters keep the parts apart: id "a1" with name
    // "b" and id "a" with name "1b" would otherwise give the same key.
    QString orgKey;
    for (const Organization* org : orgs)
        orgKey += org->id + QLatin1Char('\x1f') + org->name + QLatin1Char('\x1e');
    bool rebuilt = false;
    if (orgKey != _orgKey) {
        rebuilt = true;
        _orgKey = orgKey;
        vaultClearRow(_orgChips);
        QWidget* strip = _orgChips->parentWidget();
        const auto add = [this, strip](const QString& text, const QIcon& icon, std::optional<QString> value) {
            auto* chip = vaultChip(text, icon, strip);
            // "All organizations" carries an invalid QVariant, "Personal" a valid but empty text
            // and the others their id. The loop that marks the selected chip tells the three apart
            // by this.
            chip->setProperty("orgFilter", value ? QVariant(*value) : QVariant());
            chip->setObjectName(QStringLiteral("orgChip"));
            connect(chip, &QPushButton::clicked, this, [this, value] { selectOrganization(value); });
            _orgChips->addWidget(chip);
        };
        add(QStringLiteral("All organizations"), {}, std::nullopt);
        add(QStringLiteral("Personal"), symbolIcon(Symbol::person, this), QString());
        for (const Organization* org : orgs)
            add(org->name, symbolIcon(Symbol::organization, this), org->id);
        _orgChips->addStretch(1);
    }
    _orgRow->setVisible(!orgs.empty());
    const Organization* selectedOrg = selectedOrganization(state, _filters.organizationId);
    const bool personal = _filters.organizationId && _filters.organizationId->isEmpty();
    for (QPushButton* chip : _orgRow->findChildren<QPushButton*>()) {
        const QVariant value = chip->property("orgFilter");
        // An organization id that no longer names a filterable organization gives a null
        // selectedOrg, so "All organizations" is marked then, as it is when no filter is set.
        const bool selected = !value.isValid()             ? (!selectedOrg && !personal)
                              : value.toString().isEmpty() ? personal
                                                           : (selectedOrg && selectedOrg->id == value.toString());
        vaultSetChipSelected(chip, selected);
    }

    QString groupKey;
    if (selectedOrg) {
        // The key starts with the organization's id, so changing to another organization rebuilds
        // the row even when neither has groups, and the row's accessible name changes with it.
        groupKey = selectedOrg->id + QLatin1Char('\x1d');
        for (const Group& group : selectedOrg->groups)
            groupKey += group.id + QLatin1Char('\x1f') + group.name + QLatin1Char('\x1e');
    }
    if (groupKey != _groupKey) {
        rebuilt = true;
        _groupKey = groupKey;
        vaultClearRow(_groupChips);
        if (selectedOrg) {
            _groupRow->setAccessibleName(QStringLiteral("Filter by group in ") + selectedOrg->name);
            QWidget* strip = _groupChips->parentWidget();
            const auto add = [this, strip](const QString& text, std::optional<QString> value) {
                auto* chip = vaultChip(text, {}, strip);
                chip->setProperty("groupFilter", value ? QVariant(*value) : QVariant());
                chip->setObjectName(QStringLiteral("groupChip"));
                connect(chip, &QPushButton::clicked, this, [this, value] { selectGroup(value); });
                _groupChips->addWidget(chip);
            };
            add(QStringLiteral("All groups"), std::nullopt);
            for (const Group& group : selectedOrg->groups)
                add(group.everyone ? QStringLiteral("Everyone") : group.name, group.id);
            _groupChips->addStretch(1);
        }
    }
    // The chips are made after the list and "New item": Tab reaches them first all the same.
    if (rebuilt)
        placeTabStopsBefore(_list, {_orgRow, _groupRow});
    _groupRow->setVisible(selectedOrg != nullptr);
    if (selectedOrg) {
        // Whether the chosen group belongs to the selected organization. If it does not, "All
        // groups" is marked, in keeping with the list, which ignores such a group. The filter's
        // value is read below only when this is true, and so only when it is set.
        bool known = false;
        for (const Group& group : selectedOrg->groups)
            known = known || (_filters.groupId && group.id == *_filters.groupId);
        for (QPushButton* chip : _groupRow->findChildren<QPushButton*>()) {
            const QVariant value = chip->property("groupFilter");
            vaultSetChipSelected(chip, !value.isValid() ? !known : (known && value.toString() == *_filters.groupId));
        }
    }
}

void VaultScreen::_refreshList(AppState& state) {
    // The user's place survives the refresh: the selected item and the scroll position.
    const int scroll = _list->verticalScrollBar()->value();
    // A list filling in (after an unlock, a refresh) keeps its rows in place under the pointer, where a click may be
    // on its way; it takes its own order once the pointer leaves.
    const auto* list = static_cast<VaultListView*>(_list);
    _model->setPositions(visibleItemPositions(state, _filters), list->pointerOver());
    _list->verticalScrollBar()->setValue(scroll);
    // A narrow window shows no selection, since items open as pages there. The row is also -1 when
    // the filters hide the selected item.
    const int row = _wide && _selected ? _model->rowOf(*_selected) : -1;
    if (row >= 0) {
        _list->selectionModel()->setCurrentIndex(_model->index(row), QItemSelectionModel::ClearAndSelect);
        // Written only while the item is in the list, so it keeps the last known row once the item
        // is gone. _refreshDetail() uses it to find the row that took its place.
        _selectedRow = row;
    } else {
        _list->selectionModel()->clearSelection();
    }
}

// The list and the loading page stay in the stack for good; any other page is held in _state, one
// at a time, and is dropped as soon as something else is shown. It goes by deleteLater() because
// its own button may have caused the change.
void VaultScreen::_showContent(QWidget* content) {
    if (_state && _state != content) {
        _content->removeWidget(_state);
        _state->deleteLater();
        _state = nullptr;
    }
    if (content != _list && content != _loading) {
        _state = content;
        _content->addWidget(content);
    }
    _content->setCurrentWidget(content);
}

void VaultScreen::_refreshContent(AppState& state) {
    // The key names the page and make builds it. A page is built only when it is not the one
    // already there, so repeated refreshes do not replace a page, or a button with the focus,
    // under the user.
    QString key;
    std::function<QWidget*()> make;
    QPointer<VaultScreen> self = this;
    // An ended session goes before everything else, also before items that are still loaded.
    if (state.sessionExpired) {
        key = QStringLiteral("session");
        make = [this, self] {
            return new EmptyState(itemKindIcon(VaultItemType::sshKey, this), QStringLiteral("Session ended"),
                                  QStringLiteral("The server no longer accepts this session. Your keys are still on "
                                                 "this device. Sign in again with your account password."),
                                  _content, QStringLiteral("Sign in again"), [self] {
                                      if (self)
                                          startViewTask(self.data(), self->signInAgain());
                                  });
        };
    } else if (state.hasSynced || !state.items.empty() || state.syncError) {
        // A failed sync takes the place of the content only when there are no items at all; with
        // items loaded, the list stays usable.
        if (!state.syncError || !state.items.empty()) {
            if (_model->rowCount() > 0) {
                _showContent(_list);
                return;
            }
            // Items exist but none became a row, so the search or the filters hide them all; an
            // empty vault gets the other page, which offers to add something.
            if (!state.items.empty()) {
                key = QStringLiteral("nothing");
                make = [this] {
                    return new EmptyState(symbolIcon(Symbol::search, this), QStringLiteral("Nothing matches"),
                                          QStringLiteral("Try a different search or filter."), _content);
                };
            } else {
                key = QStringLiteral("empty");
                make = [this, self] {
                    return new EmptyState(itemKindIcon(VaultItemType::login, this),
                                          QStringLiteral("Your vault is empty"),
                                          QStringLiteral("Add a login, an SSH key or a secure note to get started."),
                                          _content, QStringLiteral("Add item"), [self] {
                                              if (self)
                                                  startViewTask(self.data(), self->create());
                                          });
                };
            }
        } else {
            const QString error = *state.syncError;
            // The message is part of the key, so a different error builds a new page while the
            // same one leaves the page alone.
            key = QStringLiteral("error:") + error;
            AppState* statePointer = &state;
            make = [this, self, error, statePointer] {
                return new EmptyState(tintedIcon(Icon::cloudOff), QStringLiteral("Could not load your vault"), error,
                                      _content, QStringLiteral("Try again"), [self, statePointer] {
                                          if (self)
                                              startViewTask(self.data(), guard(self, [statePointer] {
                                                                return vaultRefresh(statePointer, false);
                                                            }));
                                      });
            };
        }
    } else {
        _showContent(_loading);
        return;
    }
    // Both tests are needed: showing the list drops the page but leaves its key. Going from
    // "nothing" to the list and back finds the same key with no page behind it, and builds one.
    if (!_state || key != _stateKey) {
        _stateKey = key;
        _showContent(make());
    } else {
        _content->setCurrentWidget(_state);
    }
}

void VaultScreen::_refreshDetail(AppState& state) {
    // The narrow layout has no pane, so the detail is dropped. _selected is kept, and the item
    // shows again when the window gets wide.
    if (!_wide) {
        if (_detail) {
            _detail->hide();
            _detail->deleteLater();
        }
        return;
    }
    const bool exists = _selected && state.part<ItemQueries>().itemById(*_selected);
    // The same item keeps its widget through refreshes, and with it whatever state the widget
    // holds; only another id builds a new one.
    if (exists && (!_detail || _detail->itemId() != *_selected)) {
        if (_detail) {
            // Hidden at once, because deleteLater() waits for the event loop and the old detail
            // would show next to the new one until then.
            _detail->hide();
            _detail->deleteLater();
        }
        _detail = new ItemDetail(*_selected, {}, _detailPane);
        _detailLayout->addWidget(_detail);
    } else if (!exists && _detail) {
        // The item shown went (deleted here, or elsewhere): the keyboard, when it was on the item, goes on to the
        // row that took its place, which opens.
        const QWidget* focused = window()->focusWidget();
        // Found out before the detail is hidden, since hiding a widget takes the focus away from
        // it.
        const bool onItem = focused && _detail->isAncestorOf(focused);
        _detail->hide();
        _detail->deleteLater();
        if (onItem && _model->rowCount() > 0) {
            // After row 4 was deleted, row 4 holds the item that followed it. If it was the last
            // of five, four rows remain and the clamp gives 3, the new last row.
            const QModelIndex next = _model->index(std::clamp(_selectedRow, 0, _model->rowCount() - 1));
            _list->selectionModel()->setCurrentIndex(next, QItemSelectionModel::ClearAndSelect);
            _list->setFocus(Qt::OtherFocusReason);
            QPointer<VaultScreen> self = this;
            const QString nextId = next.data(VaultItemModel::ItemIdRole).toString();
            // open() calls refresh(), which would return at once here because a refresh is still
            // running. Queued, the call comes from the event loop after this refresh has ended.
            QMetaObject::invokeMethod(
                this,
                [self, nextId] {
                    if (self)
                        self->open(nextId);
                },
                Qt::QueuedConnection);
        } else if (onItem) {
            // No row is left to go to, but the keyboard focus still goes to the list rather than
            // being lost with the detail.
            _list->setFocus(Qt::OtherFocusReason);
        }
    }
    // The placeholder is made the first time it is needed and from then on just shown or hidden.
    if (!exists && !_detailEmpty) {
        _detailEmpty = new EmptyState(itemKindIcon(VaultItemType::login, this), QStringLiteral("Select an item"),
                                      QStringLiteral("Its details will show here."), _detailPane);
        _detailLayout->addWidget(_detailEmpty);
    }
    if (_detailEmpty)
        _detailEmpty->setVisible(!exists);
}

} // namespace zelvon
