/*
 * Shows the Teams page from AppState: a loading, empty or list body, and in the list one card per
 * organization, whose kind follows from that organization's state. refresh() is the centre: it
 * runs when the screen shows and, while it is visible, from the RefreshCoalescer's callback, and
 * it keeps the cards whose key has not changed. Buttons start coroutines that call Invitations or
 * Organizations through guard(). The small cards do not alter themselves after an action; a later
 * refresh replaces them when their key differs.
 */
#include "features/teams/teams_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/app_state/invitations.h"
#include "core/app_state/organizations.h"
#include "features/teams/org_card.h"
#include "features/teams/teams_parts.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The one row of the small cards, with the card's padding around it: the symbol, the title over the subtitle, then
// the trailing widgets.
SettingsRow* teamsCardRow(QFrame* card, const QIcon& icon, const QString& title, const QString& subtitle) {
    // The layout installs itself on the card, so the card must not have one yet.
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(space::none, space::xxs, space::xs, space::xxs);
    auto* row = new SettingsRow(Icon::none, title, subtitle, card);
    row->setIcon(icon);
    column->addWidget(row);
    return row;
}

} // namespace

// ---- JoinOrganizationDialog ----

JoinOrganizationDialog::JoinOrganizationDialog(QWidget* parent, const QString& organizationName)
    : QDialog(parent)
    , _code(new QLineEdit(this)) {
    setObjectName(QStringLiteral("joinDialog"));
    teamsPrepareDialog(this, QStringLiteral("Join ") + organizationName, 380);
    // The cast holds because teamsPrepareDialog has just installed a QVBoxLayout; this line has to
    // stay after that call.
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->addWidget(
        settingsLabel(QStringLiteral("If the person who invited you gave you an invite code, enter it. It "
                                     "proves to them that your keys are yours. Without one, they will ask "
                                     "you for your safety number instead."),
                      this));
    _code->setObjectName(QStringLiteral("inviteCodeField"));
    _code->setPlaceholderText(QStringLiteral("Invite code (optional)"));
    _code->setAccessibleName(QStringLiteral("Invite code (optional)"));
    // A code has to be entered exactly, so on-screen keyboards are asked not to capitalize or
    // suggest words. These are hints and do not filter the input.
    _code->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    column->addWidget(_code);
    QPushButton* join = teamsDialogButtons(this, column, QStringLiteral("Join"), QStringLiteral("joinButton"));
    // An empty field is accepted too, since the code is optional. The dialog only closes here;
    // InvitationCard::accept reads the field.
    connect(join, &QPushButton::clicked, this, &QDialog::accept);
    // Focus starts on the button, not in the field, so someone without a code can confirm at once
    // from the keyboard.
    join->setFocus();
}

// ---- InvitationCard ----

InvitationCard::InvitationCard(const Organization& organization, QWidget* parent)
    : QFrame(parent)
    , _organization(organization) {
    setObjectName(QStringLiteral("invitationCard"));
    setProperty("card", true);
    SettingsRow* row =
        teamsCardRow(this, tintedIcon(Icon::mail), QStringLiteral("You are invited to ") + organization.name,
                     QStringLiteral("As ") + teamsRoleLabel(organization.role).toLower());
    auto* decline = new QPushButton(QStringLiteral("Decline"), this);
    decline->setObjectName(QStringLiteral("declineButton"));
    decline->setProperty("flat", true);
    // The local button named decline hides the method of the same name, hence the explicit this->.
    // The other button's call to accept() has no such clash.
    connect(decline, &QPushButton::clicked, this, [this] { startViewTask(this, this->decline()); });
    auto* join = new QPushButton(QStringLiteral("Join"), this);
    join->setObjectName(QStringLiteral("joinInvitationButton"));
    connect(join, &QPushButton::clicked, this, [this] { startViewTask(this, accept()); });
    row->addTrailing(decline);
    row->addTrailing(join);
}

// The work captures the state pointer and a copy of the id, not the card, because a refresh may
// delete the card while the request is still running. Messages go to the page found by
// teamsGuardContext for the same reason.
QCoro::Task<> InvitationCard::decline() {
    AppState* state = &AppScope::read(this);
    const QString organizationId = _organization.id;
    auto running = guard(
        teamsGuardContext(this),
        [state, organizationId] { return state->part<Invitations>().declineInvitation(organizationId); },
        QStringLiteral("Invitation declined"));
    co_await running;
}

// Asks for the optional code, then joins with it. Nothing happens when the dialog is cancelled, or
// when the dialog or this card went away during the wait. An empty field is passed on as an empty
// code.
QCoro::Task<> InvitationCard::accept() {
    QPointer<InvitationCard> self = this;
    // The parent is the window and not the card, so a refresh that deletes the card does not
    // destroy the open dialog with it.
    auto* dialog = new JoinOrganizationDialog(window(), _organization.name);
    QPointer<JoinOrganizationDialog> alive = dialog;
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    // This check must come before any use of a member: after the wait, this may point to a deleted
    // card, and only the guarded pointers can tell.
    if (result != QDialog::Accepted || !alive || !isStillShown(self))
        co_return;
    // Read before the next co_await: teamsAwaitDialog has already scheduled the dialog's deletion,
    // so the field exists only until the event loop runs again.
    const QString code = alive->codeField()->text();
    // Empties the field so that the code does not stay in it until the dialog is deleted.
    alive->codeField()->clear();
    AppState* state = &AppScope::read(this);
    const QString organizationId = _organization.id;
    auto running = guard(
        teamsGuardContext(this),
        [state, organizationId, code] { return state->part<Invitations>().acceptInvitation(organizationId, code); },
        QStringLiteral("You joined ") + _organization.name);
    co_await running;
}

// ---- VerifyOrgCard ----

VerifyOrgCard::VerifyOrgCard(const Organization& organization, const QString& fingerprint, QWidget* parent)
    : QFrame(parent)
    , _organization(organization) {
    setObjectName(QStringLiteral("verifyOrgCard"));
    setProperty("card", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margins(space::l));
    column->setSpacing(space::s + space::xxs);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbolIcon(Symbol::shield, this, palette().color(QPalette::Highlight)).pixmap(24, 24));
    head->addWidget(icon);
    auto* heading = new Heading(QStringLiteral("Verify ") + organization.name, this);
    heading->setProperty("textStyle", QStringLiteral("subtitle"));
    heading->setWordWrap(true);
    head->addWidget(heading, 1);
    column->addLayout(head);
    column->addWidget(settingsLabel(QStringLiteral("You were added to this organization. Before its shared items are "
                                                   "opened, ask an owner to read you its fingerprint (under Teams on "
                                                   "their device) and check it matches:"),
                                    this));
    // The label sets its own spoken name, so a screen reader gets the fingerprint character by
    // character.
    column->addWidget(new TeamsFingerprint(fingerprint, this));
    auto* matches = new QPushButton(QStringLiteral("It matches"), this);
    matches->setObjectName(QStringLiteral("itMatchesButton"));
    connect(matches, &QPushButton::clicked, this, [this] { startViewTask(this, accept()); });
    column->addWidget(matches, 0, Qt::AlignLeft);
    column->addWidget(
        settingsLabel(QStringLiteral("If it does not match, do not continue: the server may be presenting a "
                                     "different organization."),
                      this, QStringLiteral("muted")));
}

// Runs when the user confirms the match. The card stays in place until a refresh no longer finds
// the organization in pendingOrgFingerprints, or finds its name or fingerprint changed.
QCoro::Task<> VerifyOrgCard::accept() {
    AppState* state = &AppScope::read(this);
    const QString organizationId = _organization.id;
    auto running = guard(
        teamsGuardContext(this),
        [state, organizationId] { return state->part<Organizations>().acceptOrganization(organizationId); },
        _organization.name + QStringLiteral(" verified"));
    co_await running;
}

// ---- ProblemOrgCard ----

ProblemOrgCard::ProblemOrgCard(const Organization& organization, const QString& problem, QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("problemOrgCard"));
    setProperty("card", true);
    // The problem text has to be a finished sentence, because the fixed text follows it after a
    // single blank.
    const QString subtitle =
        problem + QStringLiteral(" Nothing from this organization is being used. Contact one of its owners.");
    teamsCardRow(this, symbolIcon(Symbol::block, this, currentTheme().stateColor(StateRole::error)), organization.name,
                 subtitle);
    // The icon and its error color say nothing to a screen reader, so the spoken name starts with
    // the word "Problem" and then gives the name and the explanation.
    setAccessibleName(QStringLiteral("Problem, ") + organization.name + QStringLiteral(", ") + subtitle);
}

// ---- TeamsScreen ----

TeamsScreen::TeamsScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _home(new QWidget)
    , _body(new QStackedWidget(_home))
    , _fab(withIcon(new QPushButton(QStringLiteral("New organization"), _home), Icon::add)) {
    setObjectName(QStringLiteral("teamsScreen"));
    _home->setObjectName(QStringLiteral("teamsHome"));
    _home->setProperty("page", true);
    // Marks the page as the place for messages: teamsGuardContext, called from a card in the list,
    // stops here.
    _home->setProperty("teamsPage", true);
    _home->setAttribute(Qt::WA_StyledBackground, true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    // _home was made without a parent; it is handed to the navigator here as its first page.
    _navigator = new SettingsNavigator(_home, this);
    _navigator->setObjectName(QStringLiteral("teamsNavigator"));
    // Marked as well, so that a view below the navigator but outside _home still finds a lasting
    // place for its messages.
    _navigator->setProperty("teamsPage", true);
    outer->addWidget(_navigator);

    auto* homeColumn = new QVBoxLayout(_home);
    homeColumn->setContentsMargins(margins(space::none));
    homeColumn->setSpacing(space::none);
    auto* bar = new QWidget(_home);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(space::xl, space::l, space::l, space::s);
    auto* title = new Heading(QStringLiteral("Teams"), bar);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setProperty("textStyle", QStringLiteral("title"));
    barRow->addWidget(title, 1);
    auto* alerts = withIcon(new QPushButton(QStringLiteral("Alerts and access log"), bar), Icon::list);
    alerts->setObjectName(QStringLiteral("alertsButton"));
    alerts->setProperty("flat", true);
    connect(alerts, &QPushButton::clicked, this, [this] { startViewTask(this, openActivityScreen(_home)); });
    barRow->addWidget(alerts);
    // The floating button is made first but read last: Tab reaches it after the bar and the cards.
    QWidget::setTabOrder(alerts, _fab);
    homeColumn->addWidget(bar);
    homeColumn->addWidget(_body, 1);

    _loading = makeLoadingPage(_body, QStringLiteral("Loading teams"), 200).page;
    _body->addWidget(_loading);

    auto* empty =
        new EmptyState(tintedIcon(Icon::people), QStringLiteral("No organizations yet"),
                       QStringLiteral("Create one to share passwords and servers with groups of people."), _body,
                       QStringLiteral("New organization"), [this] { startViewTask(this, createOrganization()); });
    empty->setObjectName(QStringLiteral("teamsEmpty"));
    _empty = empty;
    _body->addWidget(_empty);

    auto* list = new PageBody(_body, 760);
    list->setObjectName(QStringLiteral("teamsBody"));
    _list = list;
    QWidget* column = list->column();
    _safetyIntro = settingsLabel(QStringLiteral("Your safety number, for an admin adding you to their organization:\n"),
                                 column, QStringLiteral("muted"));
    _safetyIntro->setObjectName(QStringLiteral("safetyNumberIntro"));
    list->addChild(_safetyIntro);
    // A plain label and not a TeamsFingerprint, which takes its text and spoken name only when
    // constructed. This one starts empty, and refresh() sets both.
    _safetyNumber = new QLabel(column);
    _safetyNumber->setObjectName(QStringLiteral("safetyNumber"));
    _safetyNumber->setTextFormat(Qt::PlainText);
    _safetyNumber->setWordWrap(true);
    _safetyNumber->setFont(monospaceFont(13));
    _safetyNumber->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    list->addChild(_safetyNumber);
    auto* cards = new QWidget(column);
    cards->setObjectName(QStringLiteral("orgCards"));
    _cards = new QVBoxLayout(cards);
    _cards->setContentsMargins(space::none, space::s, space::none, space::none);
    _cards->setSpacing(space::m);
    list->addChild(cards);
    // Room under the last card for the floating button (48 high, 24 from the edge) and a gap above it.
    auto* room = new QWidget(column);
    // The button takes 48 + 24 = 72 of the 96, which leaves a gap of 24 above it when the list is
    // scrolled to its end. A change to the button's height or margin in _placeFab needs a change
    // here.
    room->setFixedHeight(96);
    list->addChild(room);
    _body->addWidget(_list);

    _fab->setObjectName(QStringLiteral("newOrganizationButton"));
    _fab->setAccessibleName(QStringLiteral("New organization"));
    _fab->setMinimumHeight(48);
    connect(_fab, &QPushButton::clicked, this, [this] { startViewTask(this, createOrganization()); });
    // The button belongs to no layout and overlaps the body, so it has to be kept on top and
    // placed by _placeFab.
    _fab->raise();

    // The screen may be made before the shell is placed in the application's scope: the cards, which find the
    // state through the scope, are made once the screen shows.
    new RefreshCoalescer(state, this, [this] {
        // Changes that arrive while the screen is hidden are skipped; showEvent catches up on
        // them.
        if (isVisible())
            refresh();
    });
}

// Can run many times, for instance when a minimized window is restored. Repeats are harmless
// because refresh() reuses the cards whose key is the same.
void TeamsScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

QString TeamsScreen::shownBody() const {
    if (_body->currentWidget() == _loading)
        return QStringLiteral("loading");
    return _body->currentWidget() == _empty ? QStringLiteral("empty") : QStringLiteral("list");
}

// Answers null for an organization without a card. The pointer is good only until a refresh
// discards that card, so callers should not keep it.
QWidget* TeamsScreen::cardFor(const QString& organizationId) const {
    for (const ShownCard& card : _shown)
        if (card.organizationId == organizationId)
            return card.widget;
    return nullptr;
}

void TeamsScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _placeFab();
}

// Puts the button 24 from the right and bottom edges of _home, at least 48 high. With _home at 800
// by 600 and a button of 180 by 48, it lands at x = 800 - 180 - 24 = 596 and y = 600 - 48 - 24 =
// 528.
void TeamsScreen::_placeFab() {
    _fab->adjustSize();
    const QSize size = _fab->sizeHint().expandedTo(QSize(_fab->width(), 48));
    _fab->resize(size);
    _fab->move(_home->width() - size.width() - 24, _home->height() - size.height() - 24);
    _fab->raise();
}

// Brings the page in line with the state in four steps: choose the body, fill in the safety
// number, match the cards to the organizations, then put the cards, the Tab order and the button
// in place. Old cards are reused where possible, so that a refresh does not throw away widgets the
// user may be working in.
void TeamsScreen::refresh() {
    AppState& state = _state;
    // Loading shows only while nothing is known yet. Organizations that are already present are
    // listed even before the first sync, and an empty list counts as empty only after it.
    if (!state.hasSynced && state.organizations.empty())
        _body->setCurrentWidget(_loading);
    else if (state.organizations.empty())
        _body->setCurrentWidget(_empty);
    else
        _body->setCurrentWidget(_list);

    // Without keyring data the number is not asked for. Both labels are then hidden and the text
    // is cleared, so an earlier number does not remain in the label.
    const std::optional<QString> safety =
        state.keyringData ? state.part<Organizations>().accountSafetyNumber() : std::nullopt;
    _safetyIntro->setVisible(safety.has_value());
    _safetyNumber->setVisible(safety.has_value());
    _safetyNumber->setText(safety.value_or(QString()));
    if (safety)
        _safetyNumber->setAccessibleName(teamsFingerprintLabel(*safety));

    std::vector<ShownCard> next;
    for (const Organization& organization : state.organizations) {
        // The key holds the card's kind and the values its text was built from, so a changed value
        // gives a new card: "problem|Acme|A" and "problem|Acme|B" do not match. The order of the
        // tests is the precedence: an invitation comes before a waiting fingerprint, and that
        // before a problem. The ordinary card is built from the id alone, so its key is constant
        // and a new name does not replace it.
        QString key;
        if (organization.invited)
            key = QStringLiteral("invited|") + organization.name + QLatin1Char('|') +
                  QString::number(static_cast<int>(organization.role));
        else if (const auto verify = state.pendingOrgFingerprints.find(organization.id);
                 verify != state.pendingOrgFingerprints.end())
            key = QStringLiteral("verify|") + organization.name + QLatin1Char('|') + verify->second;
        else if (const auto problem = state.orgProblems.find(organization.id); problem != state.orgProblems.end())
            key = QStringLiteral("problem|") + organization.name + QLatin1Char('|') + problem->second;
        else
            key = QStringLiteral("org");
        QWidget* widget = nullptr;
        // Taking a widget leaves null in _shown. It therefore cannot be taken twice, and the
        // clean-up loop below skips it.
        for (ShownCard& shown : _shown)
            if (shown.widget && shown.organizationId == organization.id && shown.key == key)
                widget = std::exchange(shown.widget, nullptr);
        if (!widget) {
            QWidget* parent = _cards->parentWidget();
            if (organization.invited)
                widget = new InvitationCard(organization, parent);
            else if (key.startsWith(QLatin1String("verify|")))
                widget = new VerifyOrgCard(organization, state.pendingOrgFingerprints.at(organization.id), parent);
            else if (key.startsWith(QLatin1String("problem|")))
                widget = new ProblemOrgCard(organization, state.orgProblems.at(organization.id), parent);
            else
                widget = new OrgCard(organization.id, parent);
        }
        next.push_back(ShownCard{organization.id, key, widget});
    }
    // What is left in _shown was not claimed: the organization is gone or its key changed. The
    // widget is hidden at once but deleted later, so that code of the card that is still on the
    // call stack does not lose its object.
    for (ShownCard& gone : _shown)
        if (gone.widget) {
            _cards->removeWidget(gone.widget);
            gone.widget->hide();
            gone.widget->deleteLater();
        }
    _shown = std::move(next);
    for (std::size_t i = 0; i < _shown.size(); ++i) {
        // Moves only what is out of place. If A, B becomes B, A, then B is moved to index 0 and A
        // is already at 1. A new card has index -1, which matches no position, so it is inserted.
        if (_cards->indexOf(_shown[i].widget) != static_cast<int>(i)) {
            _cards->removeWidget(_shown[i].widget);
            _cards->insertWidget(static_cast<int>(i), _shown[i].widget);
        }
        // A child made after its parent is already visible stays hidden until it is shown
        // explicitly.
        _shown[i].widget->show();
    }
    // Cards made on a refresh come where the page shows them with Tab, before the floating button.
    QList<QWidget*> blocks{_safetyNumber};
    for (const ShownCard& card : _shown)
        blocks << card.widget;
    placeTabStopsBefore(_fab, blocks);
    _placeFab();
}

// Asks for a name and creates the organization. It ends without a message when the question is
// cancelled or the screen is no longer shown, and it reads members again only after that check.
QCoro::Task<> TeamsScreen::createOrganization() {
    QPointer<TeamsScreen> self = this;
    auto asking = promptText(this, QStringLiteral("Organization name"), QStringLiteral("New organization"));
    const std::optional<QString> name = co_await asking;
    if (!name || !isStillShown(self))
        co_return;
    AppState* state = &_state;
    const QString chosen = *name;
    // The outer lambda is not a coroutine itself. Captures live in the lambda object and not in
    // the coroutine's frame, so they could be gone after a suspension; the inner lambda captures
    // nothing and takes the values as parameters, which the frame copies and keeps until the work
    // ends.
    auto running = guard(_home, [state, chosen]() -> QCoro::Task<> {
        return [](AppState* creating, QString named) -> QCoro::Task<> {
            auto create = creating->part<Organizations>().createOrganization(named);
            co_await create;
        }(state, chosen);
    });
    co_await running;
}

} // namespace zelvon
