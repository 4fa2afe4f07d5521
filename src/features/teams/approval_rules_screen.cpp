/*
 * Lets a manager choose which kinds of item in a group's vault need approval and how many
 * approvers a request takes, and spells out the effect before anything is stored. A row shows the
 * stored rules and, for managers, opens the screen. The screen holds unsaved edits as optionals
 * laid over the stored values; each edit ends in refresh(), which redraws the page from AppState
 * and those edits. approvalConsequences() turns the difference between stored and edited rules
 * into text, and without a difference there is nothing to save. save() confirms, asks for the
 * password, hands the change to ApprovalConversion and keeps the items of dropped rules in
 * _leftOver, from where removeApproval() can ungate them.
 */
#include "features/teams/approval_rules_screen.h"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/counted_words.h"
#include "core/app_state/approval_conversion.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/groups.h"
#include "core/app_state/organizations.h"
#include "features/teams/teams_parts.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Has titles for the four kinds in ruleTypes(); another type gives an empty string. A kind added
// there needs a case here as well, or its switch has neither a title nor an accessible name.
QString approvalSwitchTitle(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return QStringLiteral("Passwords");
    case VaultItemType::sshKey:
        return QStringLiteral("SSH connections");
    case VaultItemType::note:
        return QStringLiteral("Notes");
    case VaultItemType::apiKey:
        return QStringLiteral("API keys and secrets");
    default:
        return QString();
    }
}

// Only exactly 1 is singular, so 0 gives "items".
QString approvalItems(std::int64_t count) {
    return count == 1 ? QStringLiteral("item") : QStringLiteral("items");
}

// Returns a borrowed pointer into state.organizations, or null for an unknown id. A change to that
// vector can leave it dangling, so look it up again after a suspension or copy what it points to,
// as save() does.
const Organization* approvalFindOrg(const AppState& state, const QString& organizationId) {
    for (const Organization& organization : state.organizations)
        if (organization.id == organizationId)
            return &organization;
    return nullptr;
}

// Takes a null organization so that the result of approvalFindOrg() can be passed straight in. A
// group that is not null therefore implies an organization that is not null, which is why the
// refresh methods test the group alone before they dereference both.
const Group* approvalFindGroup(const Organization* organization, const QString& groupId) {
    if (!organization)
        return nullptr;
    for (const Group& group : organization->groups)
        if (group.id == groupId)
            return &group;
    return nullptr;
}

// The vault record wins over the group's own count, even when it says 0: with 0 on the vault and 5
// on the group the result is 0. The group's count is used only when no vault in the state has its
// vaultId.
std::int64_t approvalServerUnapplied(const AppState& state, const Group& group) {
    for (const Vault& vault : state.vaults)
        if (vault.id == group.vaultId)
            return vault.unappliedCount;
    return group.unappliedCount;
}

} // namespace

// Walks ruleTypes() rather than the argument, so the words come in a fixed order, a duplicate is
// named once and a type that cannot have a rule is dropped.
QString approvalKinds(const std::vector<VaultItemType>& types) {
    QStringList words;
    for (VaultItemType type : ApprovalRulesScreen::ruleTypes())
        if (std::find(types.begin(), types.end(), type) != types.end())
            words << approvalRuleKindWord(type);
    // Covers none and one, and so keeps words.last() below from being called on an empty list.
    if (words.size() <= 1)
        return words.join(QString());
    // Commas join all but the last word: a, b and c become "a, b and c", while a and b become "a
    // and b", because the first part is then a single word.
    return QStringList(words.mid(0, words.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           words.last();
}

// Returns nullopt when neither the kinds nor the minimum differ. The screen relies on that to hide
// the section and the undo button and to keep Save disabled, and save() relies on it to stop
// early.
std::optional<ApprovalConsequence> approvalConsequences(const AppState& state, const Group& group,
                                                        const ApprovalRules& saved, std::int64_t savedMinimum,
                                                        const ApprovalRules& edited, std::int64_t editedMinimum) {
    // added holds the kinds that edited covers and saved does not, removed the reverse. Swapping
    // the two operands would describe a weakening as a tightening.
    const std::vector<VaultItemType> added = edited.missingFrom(saved);
    const std::vector<VaultItemType> removed = saved.missingFrom(edited);
    if (added.empty() && removed.empty() && editedMinimum == savedMinimum)
        return std::nullopt;
    const QString place = group.everyone ? QStringLiteral("this organization's shared vault") : group.name;
    // Counts the items a new rule would have to convert: in this vault, of an added kind, neither
    // on request already nor exempt. Of 10 logins with 3 on request and 2 others exempt, 5 count.
    // Items of kinds that already had a rule stay out, because only added is searched.
    std::int64_t toConvert = 0;
    for (const VaultItem& item : state.items)
        if (item.vaultId == group.vaultId && !item.onRequest && !item.approvalExempt &&
            std::find(added.begin(), added.end(), item.type) != added.end())
            ++toConvert;
    QStringList paragraphs;
    if (!added.empty()) {
        paragraphs << QStringLiteral("Members will have to ask before they can open ") + approvalKinds(added) +
                          QStringLiteral(" in ") + place + QStringLiteral(", and ") +
                          (editedMinimum == 1 ? QStringLiteral("one approver has")
                                              : QString::number(editedMinimum) + QStringLiteral(" approvers have")) +
                          QStringLiteral(" to agree each time. Owners and admins in the group open them directly. "
                                         "New items of these kinds are saved so that only approvers hold their key.");
        paragraphs << QStringLiteral("It takes effect immediately: from the moment you save, the server refuses to "
                                     "open these items for members.");
        // Skipped at 0, so that adding a rule for a kind without items to convert does not
        // announce a conversion.
        if (toConvert > 0)
            paragraphs << QStringLiteral("Your app now converts the ") + QString::number(toConvert) +
                              QStringLiteral(" existing ") + approvalItems(toConvert) +
                              QStringLiteral(": each is opened once (a logged release) and gets a new item key that "
                                             "only approvers hold. Approvals and open access to those items end, so "
                                             "anyone using them has to ask again. It runs in the background; any "
                                             "owner or admin online finishes it if you go offline.");
    }
    // Dropping a rule does not ungate existing items, so the text points to the offer that save()
    // prepares in _leftOver.
    if (!removed.empty())
        paragraphs << QStringLiteral("Weakening: members will be able to open new ") + approvalKinds(removed) +
                          QStringLiteral(" without asking. Items that already need approval keep needing it until you "
                                         "remove approval from them; you will be offered that next.");
    // Equal minimums add no paragraph. Going from 3 to 1 reads "a single approver will be enough
    // instead of 3". The rising branch has no singular form, since going up from at least 1 ends
    // at 2 or more.
    if (editedMinimum < savedMinimum)
        paragraphs << QStringLiteral("Weakening: ") +
                          (editedMinimum == 1 ? QStringLiteral("a single approver")
                                              : QString::number(editedMinimum) + QStringLiteral(" approvers")) +
                          QStringLiteral(" will be enough instead of ") + QString::number(savedMinimum) +
                          QStringLiteral(". Requests already made keep the number they started with.");
    else if (editedMinimum > savedMinimum)
        paragraphs << QStringLiteral("New requests will need ") + QString::number(editedMinimum) +
                          QStringLiteral(" different approvers instead of ") + QString::number(savedMinimum) +
                          QStringLiteral(". Requests already made keep the number they started with.");
    // The two flags are worked out independently, and an edit can set both: adding notes while
    // lowering the minimum from 2 to 1 tightens and weakens at once. The weakening flag then
    // decides the wording of the question in save().
    return ApprovalConsequence{paragraphs.join(QStringLiteral("\n\n")), !added.empty() || editedMinimum > savedMinimum,
                               !removed.empty() || editedMinimum < savedMinimum};
}

// ---- ApprovalRulesRow ----

ApprovalRulesRow::ApprovalRulesRow(const Organization& organization, const Group& group, QWidget* parent)
    : QFrame(parent)
    , _organizationId(organization.id)
    , _groupId(group.id)
    , _icon(new QLabel(this))
    , _title(new QLabel(this))
    , _subtitle(new QLabel(this))
    , _chevron(new QLabel(QStringLiteral("›"), this)) {
    setObjectName(QStringLiteral("approvalRulesRow"));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(space::xxl + space::s, space::none, space::none, space::xs);
    line->setSpacing(space::m);
    _icon->setFixedSize(18, 18);
    line->addWidget(_icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::none);
    _title->setObjectName(QStringLiteral("approvalRulesTitle"));
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _subtitle->setObjectName(QStringLiteral("approvalRulesSubtitle"));
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setWordWrap(true);
    _subtitle->setProperty("textStyle", QStringLiteral("muted"));
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    line->addLayout(texts, 1);
    line->addWidget(_chevron);
    // The scope is needed already during construction, so the row has to be created where one can
    // be reached; the screen, by contrast, waits for its first show. The explicit refresh() fills
    // the labels without depending on when the callback first runs.
    AppScope::of(this, [this] { refresh(); });
    refresh();
}

// The row keeps ids and looks the records up on each call, so it follows changes in AppState
// without holding pointers into it.
void ApprovalRulesRow::refresh() {
    AppState& state = AppScope::read(this);
    const Organization* organization = approvalFindOrg(state, _organizationId);
    const Group* group = approvalFindGroup(organization, _groupId);
    // A group that is gone only hides the row. The callback stays registered, so a later refresh
    // can show the row again if the group returns.
    if (!group) {
        setVisible(false);
        return;
    }
    ApprovalPolicy& rules = state.part<ApprovalPolicy>();
    const ApprovalRules saved = rules.groupApprovalRules(*group);
    const std::optional<QString> summary = approvalRulesSummary(saved, rules.groupApprovalMinimum(*group));
    // Cached because the mouse handler, the key handler and open() all test it. It reflects the
    // user's rights as of the last refresh.
    _manager = state.part<Organizations>().canManage(*organization);
    // A default QColor is invalid and so carries no colour; the highlight colour is passed only
    // when rules are set.
    const QColor colour = saved.any() ? palette().color(QPalette::Highlight) : QColor();
    _icon->setPixmap(symbolIcon(Symbol::rule, this, colour).pixmap(18, 18));
    if (_manager) {
        _title->setText(QStringLiteral("Approval rules"));
        setAccessibleName(QStringLiteral("Approval rules for ") + teamsGroupName(*group));
        QStringList parts{summary.value_or(QStringLiteral("No approval rules"))};
        // A group without a vault id has nothing to convert, so the empty id is not used for a
        // lookup.
        const int unconverted = group->vaultId.isEmpty() ? 0 : rules.approvalUnconverted(group->vaultId);
        const ApprovalConversionState& conversion = state.part<ApprovalConversion>().approvalConversion();
        // The running flag is not tied to this group's vault, so the vault's own count is tested
        // too. With 3 items left, a run adds the "applying to" part and no run adds "3 not applied
        // yet"; with none left neither part appears.
        if (conversion.running && unconverted > 0)
            parts << QStringLiteral("applying to ") + countedWords(unconverted, u"item");
        else if (!conversion.running && unconverted > 0)
            parts << QString::number(unconverted) + QStringLiteral(" not applied yet");
        const std::size_t skipped = conversion.skippedIn(group->vaultId).size();
        if (skipped > 0)
            parts << QString::number(skipped) + QStringLiteral(" could not be applied");
        _subtitle->setText(parts.join(QStringLiteral(" · ")));
        _subtitle->setVisible(true);
        _chevron->setVisible(true);
        // The same row can change sides when the user's rights change, so whatever this branch
        // sets, focus, cursor, role and the visible chevron and subtitle, the other branch has to
        // take back.
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAccessibleRole(this, QAccessible::Button);
        setVisible(true);
    } else {
        // Readers get the summary as plain text in the title line, and no row at all when there
        // are no rules to sum up.
        setVisible(summary.has_value());
        _title->setText(summary.value_or(QString()));
        setAccessibleName(summary.value_or(QString()));
        _subtitle->setVisible(false);
        _chevron->setVisible(false);
        setFocusPolicy(Qt::NoFocus);
        unsetCursor();
        setAccessibleRole(this, QAccessible::StaticText);
    }
}

// Does nothing for readers, so a caller need not test first. The page is given ids rather than
// records and can therefore outlive the objects this row last looked at.
QCoro::Task<> ApprovalRulesRow::open() {
    if (!_manager)
        co_return;
    auto opening = openSettingsPage(this, new ApprovalRulesScreen(_organizationId, _groupId));
    co_await opening;
}

void ApprovalRulesRow::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    if (_manager)
        startViewTask(this, open());
}

// Return, keypad Enter and Space act as on a button, to match the role announced in refresh().
// Returning without the base call leaves the event accepted; other keys, and all keys for readers,
// go on to QFrame so that the parent can still handle them.
void ApprovalRulesRow::keyPressEvent(QKeyEvent* event) {
    if (_manager &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        startViewTask(this, open());
        return;
    }
    QFrame::keyPressEvent(event);
}

// ---- ApprovalRulesScreen ----

const std::vector<VaultItemType>& ApprovalRulesScreen::ruleTypes() {
    // The order matters beyond the look of the page: approvalKinds() lists its words in it, and
    // refresh() pairs _switches[i] with entry i. The static vector lets callers keep the
    // reference.
    static const std::vector<VaultItemType> types{VaultItemType::login, VaultItemType::sshKey, VaultItemType::note,
                                                  VaultItemType::apiKey};
    return types;
}

// Builds both pages and their controls once and leaves texts that depend on the group empty. The
// group is not looked up here; showEvent() does the first refresh().
ApprovalRulesScreen::ApprovalRulesScreen(QString organizationId, QString groupId, QWidget* parent)
    : SettingsSubPage(QStringLiteral("Approval rules"), parent)
    , _organizationId(std::move(organizationId))
    , _groupId(std::move(groupId))
    , _busy(new BusyState(this))
    , _pages(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("approvalRulesScreen"));
    // findChild() returns null when no child has this name, so the base class must already have
    // built its title under exactly this name.
    _pageTitle = findChild<QLabel*>(QStringLiteral("pageTitle"));
    _pageTitle->setWordWrap(true);
    content()->addWidget(_pages, 1);
    // Added first and so page 0 of the stack, with the editor as page 1. refresh() switches by
    // these numbers, so the order of the two addWidget() calls must stay.
    _pages->addWidget(new EmptyState(symbolIcon(Symbol::block, this), QStringLiteral("Group not available"),
                                     QStringLiteral("This group no longer exists, or you left it."), _pages));
    auto* body = new PageBody(_pages, 640);
    body->setObjectName(QStringLiteral("approvalRulesBody"));
    _pages->addWidget(body);
    QWidget* column = body->column();

    _heading = new Heading(QString(), column);
    _heading->setObjectName(QStringLiteral("approvalRulesHeading"));
    _heading->setProperty("textStyle", QStringLiteral("subtitle"));
    _heading->setWordWrap(true);
    body->addChild(_heading);
    body->addChild(settingsLabel(
        QStringLiteral("Choose which kinds of item in this vault people must ask for before they can open them. Owners "
                       "and admins approve. You can still exempt single items, or require approval for single items "
                       "of a kind without a rule, in each item's editor."),
        column, QStringLiteral("muted")));
    _readerSummary = settingsLabel(QString(), column);
    _readerSummary->setObjectName(QStringLiteral("readerSummary"));
    body->addChild(_readerSummary);

    body->addChild(new SectionTitle(QStringLiteral("Need approval"), column));
    auto* switches = new SettingsCard(column);
    // Switches are stored in the order of ruleTypes(), which refresh() depends on. The test for an
    // empty list puts a divider before each row except the first.
    for (VaultItemType type : ruleTypes()) {
        if (!_switches.empty())
            switches->addDivider(space::l);
        auto* row = new SettingsSwitchRow(Icon::none, approvalSwitchTitle(type), QString(), switches);
        row->setObjectName(QStringLiteral("ruleSwitch"));
        row->toggle()->setAccessibleName(approvalSwitchTitle(type));
        // The type is captured by value because the loop variable is gone by the time the signal
        // fires.
        connect(row, &SettingsSwitchRow::toggled, this, [this, type](bool on) { setTypeFlag(type, on); });
        switches->addRow(row);
        _switches.push_back(row);
    }
    body->addChild(switches);

    body->addChild(new SectionTitle(QStringLiteral("Approvals needed per request"), column));
    auto* minimumCard = new TeamsCard(column, space::m);
    auto* minimumRow = new QHBoxLayout;
    _minimumText = settingsLabel(QString(), minimumCard);
    _minimumText->setObjectName(QStringLiteral("minimumText"));
    minimumRow->addWidget(_minimumText, 1);
    _fewer = new QToolButton(minimumCard);
    _fewer->setObjectName(QStringLiteral("fewerApprovals"));
    _fewer->setText(QStringLiteral("−"));
    _fewer->setToolTip(QStringLiteral("Fewer approvals"));
    _fewer->setAccessibleName(QStringLiteral("Fewer approvals"));
    // The current value is read at the time of the click, so repeated clicks build on the unsaved
    // edit: from 3, two clicks give 1.
    connect(_fewer, &QToolButton::clicked, this, [this] { setMinimum(shownMinimum() - 1); });
    _minimumValue = new QLabel(minimumCard);
    _minimumValue->setObjectName(QStringLiteral("minimumValue"));
    _minimumValue->setMinimumWidth(24);
    _minimumValue->setAlignment(Qt::AlignCenter);
    _more = new QToolButton(minimumCard);
    _more->setObjectName(QStringLiteral("moreApprovals"));
    _more->setText(QStringLiteral("+"));
    _more->setToolTip(QStringLiteral("More approvals"));
    _more->setAccessibleName(QStringLiteral("More approvals"));
    connect(_more, &QToolButton::clicked, this, [this] { setMinimum(shownMinimum() + 1); });
    minimumRow->addWidget(_fewer);
    minimumRow->addWidget(_minimumValue);
    minimumRow->addWidget(_more);
    minimumCard->column()->addLayout(minimumRow);
    _bounds = settingsLabel(QString(), minimumCard, QStringLiteral("muted"));
    _bounds->setObjectName(QStringLiteral("minimumBounds"));
    minimumCard->column()->addWidget(_bounds);
    // Created without a parent because it is handed to the live region just below. The pointer is
    // kept so that refresh() can change the text directly.
    _notAllowedText = settingsLabel(QString(), nullptr);
    _notAllowedText->setProperty("state", QStringLiteral("error"));
    _notAllowedText->setObjectName(QStringLiteral("minimumNotAllowed"));
    _notAllowed = new LiveRegion(_notAllowedText, QString(), true, minimumCard);
    minimumCard->column()->addWidget(_notAllowed);
    body->addChild(minimumCard);

    _consequence = new QWidget(column);
    _consequence->setObjectName(QStringLiteral("consequenceSection"));
    auto* consequenceColumn = new QVBoxLayout(_consequence);
    consequenceColumn->setContentsMargins(margins(space::none));
    consequenceColumn->addWidget(new SectionTitle(QStringLiteral("What happens when you save"), _consequence));
    auto* consequenceCard = new TeamsCard(_consequence, space::m);
    _weakens = new Pill(QStringLiteral("Weakens approval"), consequenceCard, tintedIcon(Icon::warning),
                        QStringLiteral("error"));
    _weakens->setObjectName(QStringLiteral("weakensPill"));
    consequenceCard->column()->addWidget(_weakens, 0, Qt::AlignLeft);
    _consequenceText = settingsLabel(QString(), consequenceCard);
    _consequenceText->setObjectName(QStringLiteral("consequenceText"));
    consequenceCard->column()->addWidget(_consequenceText);
    consequenceColumn->addWidget(consequenceCard);
    body->addChild(_consequence);

    auto* buttons = new QWidget(column);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(margins(space::none));
    _save = withIcon(new QPushButton(QStringLiteral("Save rules"), buttons), Icon::save);
    _save->setObjectName(QStringLiteral("saveRulesButton"));
    connect(_save, &QPushButton::clicked, this, [this] { startViewTask(this, save()); });
    _undo = new QPushButton(QStringLiteral("Undo changes"), buttons);
    _undo->setObjectName(QStringLiteral("undoChangesButton"));
    _undo->setProperty("flat", true);
    connect(_undo, &QPushButton::clicked, this, [this] { undo(); });
    buttonRow->addWidget(_save);
    buttonRow->addWidget(_undo);
    buttonRow->addStretch(1);
    body->addChild(buttons);

    // Empty until a save drops a rule that still has gated items; _refreshLeftOver() then fills it
    // with one card for each such kind.
    _leftOverBox = new QWidget(column);
    _leftOverLayout = new QVBoxLayout(_leftOverBox);
    _leftOverLayout->setContentsMargins(margins(space::none));
    body->addChild(_leftOverBox);

    _applying = new QWidget(column);
    _applying->setObjectName(QStringLiteral("applyingSection"));
    auto* applyingColumn = new QVBoxLayout(_applying);
    applyingColumn->setContentsMargins(margins(space::none));
    _applyingTitle = new SectionTitle(QStringLiteral("Applying the rules"), _applying);
    // The group is looked up at the time of the click, and only its vault id is copied into the
    // task. The group pointer itself must not be carried into the coroutine, as AppState may have
    // changed by the time it resumes.
    QPushButton* retry = _applyingTitle->setAction(QStringLiteral("Retry"), [this] {
        AppState* state = &AppScope::read(this);
        const Group* group = _group();
        if (!group)
            return;
        const std::set<QString> vaults{group->vaultId};
        startViewTask(this, guard(this, [state, vaults]() -> QCoro::Task<> {
                          // The inner lambda captures nothing and takes its values as parameters,
                          // because parameters are copied into the coroutine frame. Captures live
                          // in the lambda object instead, and a coroutine that resumes after that
                          // object is destroyed would read freed memory.
                          return [](AppState* converting, std::set<QString> ids) -> QCoro::Task<> {
                              auto run = converting->part<ApprovalConversion>().runApprovalConversion(ids);
                              co_await run;
                          }(state, vaults);
                      }));
    });
    retry->setObjectName(QStringLiteral("retryConversion"));
    retry->setIcon(symbolIcon(Symbol::refresh, this));
    applyingColumn->addWidget(_applyingTitle);
    _applyingText = settingsLabel(QString(), _applying, QStringLiteral("muted"));
    _applyingText->setObjectName(QStringLiteral("applyingText"));
    applyingColumn->addWidget(_applyingText);
    _progress = new QProgressBar(_applying);
    _progress->setTextVisible(false);
    _progress->setAccessibleName(QStringLiteral("Applying the approval rules"));
    applyingColumn->addWidget(_progress);
    _milestones = new ProgressMilestones(QStringLiteral("Applying the approval rules"), 0, 0, _applying);
    applyingColumn->addWidget(_milestones);
    _skips = new QWidget(_applying);
    _skipsLayout = new QVBoxLayout(_skips);
    _skipsLayout->setContentsMargins(margins(space::none));
    applyingColumn->addWidget(_skips);
    body->addChild(_applying);

    // A busy change alters no stored value but does decide which controls are enabled, so it needs
    // a redraw both when an action starts and when it ends.
    connect(_busy, &BusyState::changed, this, [this] { refresh(); });
}

void ApprovalRulesScreen::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    // Subscribing waits for the first show because open() creates the page without a parent,
    // before it has a place among the widgets. The flag keeps later shows from registering the
    // callback a second time.
    if (!_connected) {
        _connected = true;
        AppScope::of(this, [this] { refresh(); });
        refresh();
    }
}

const Organization* ApprovalRulesScreen::_org() const {
    return approvalFindOrg(AppScope::read(this), _organizationId);
}

const Group* ApprovalRulesScreen::_group() const {
    return approvalFindGroup(_org(), _groupId);
}

// An unsaved edit hides the stored rules. Without one the result follows AppState, so a change
// made elsewhere appears at the next refresh. A missing group gives empty rules.
ApprovalRules ApprovalRulesScreen::shownRule() const {
    if (_editedRule)
        return *_editedRule;
    const Group* group = _group();
    return group ? AppScope::read(this).part<ApprovalPolicy>().groupApprovalRules(*group) : ApprovalRules{};
}

// Works like shownRule(), with 1 for a missing group, the lowest value that setMinimum() accepts.
std::int64_t ApprovalRulesScreen::shownMinimum() const {
    if (_editedMinimum)
        return *_editedMinimum;
    const Group* group = _group();
    return group ? AppScope::read(this).part<ApprovalPolicy>().groupApprovalMinimum(*group) : 1;
}

// Starts from shownRule() so that earlier unsaved switches survive: with logins already switched
// on, switching on notes gives both. From then on the whole rule is an edit, and stored changes to
// other kinds stay hidden until undo() or a successful save.
void ApprovalRulesScreen::setTypeFlag(VaultItemType type, bool on) {
    _editedRule = shownRule().withType(type, on);
    refresh();
}

// Only the lower bound is enforced, so 0 becomes 1. The upper bound depends on the number of
// owners and admins, which can change after the edit; refresh() checks it each time and disables
// Save instead.
void ApprovalRulesScreen::setMinimum(std::int64_t minimum) {
    _editedMinimum = std::max<std::int64_t>(1, minimum);
    refresh();
}

// Dropping the optionals is enough, since the shown values then come from AppState again. The
// left-over cards stay, because they belong to a rule change that is already stored.
void ApprovalRulesScreen::undo() {
    _editedRule.reset();
    _editedMinimum.reset();
    refresh();
}

// Runs after each edit, busy change and state change. Texts are simply set again, while the
// left-over cards and the skip rows are rebuilt only when a key string shows that they differ.
void ApprovalRulesScreen::refresh() {
    AppState& state = AppScope::read(this);
    const Organization* organization = _org();
    const Group* group = approvalFindGroup(organization, _groupId);
    // The group can disappear while the page is open. The title drops the old name and the notice
    // replaces the editor, but unsaved edits are kept and show again if the group comes back.
    if (!group) {
        _pageTitle->setText(QStringLiteral("Approval rules"));
        _pages->setCurrentIndex(0);
        return;
    }
    _pages->setCurrentIndex(1);
    ApprovalPolicy& rules = state.part<ApprovalPolicy>();
    const QString name = teamsGroupName(*group);
    const bool manage = state.part<Organizations>().canManage(*organization);
    const bool busy = _busy->busy();
    const ApprovalRules saved = rules.groupApprovalRules(*group);
    const std::int64_t savedMinimum = rules.groupApprovalMinimum(*group);
    const ApprovalRules edited = shownRule();
    const std::int64_t minimum = shownMinimum();
    const int count = rules.approvalManagerCount(*organization);
    const int max = rules.approvalMaximum(*organization);

    _pageTitle->setText(QStringLiteral("Approval rules · ") + name);
    _heading->setText(QStringLiteral("Approval rules for ") + name);
    _readerSummary->setVisible(!manage);
    // Describes the stored rules and not the edited ones, as it is shown to people who cannot
    // edit.
    _readerSummary->setText(
        approvalRulesSummary(saved, savedMinimum).value_or(QStringLiteral("This vault has no approval rules.")));

    for (std::size_t i = 0; i < _switches.size(); ++i) {
        const VaultItemType type = ruleTypes()[i];
        // Coverage is asked for by vault and kind, not by the edited rule, so the counts do not
        // move while a switch is flipped. 12 items with 5 on request and 2 exempt read "12 items ·
        // 5 need approval · 2 exempt"; parts that are 0 are left out, and without items a sentence
        // takes their place.
        const ApprovalCoverage coverage =
            group->vaultId.isEmpty() ? ApprovalCoverage{} : rules.approvalCoverage(group->vaultId, type);
        QString text;
        if (coverage.all == 0) {
            text = QStringLiteral("No items of this kind yet");
        } else {
            text = QString::number(coverage.all) + QLatin1Char(' ') + approvalItems(coverage.all);
            if (coverage.onRequest > 0)
                text += QStringLiteral(" · ") + QString::number(coverage.onRequest) + QStringLiteral(" need approval");
            if (coverage.exempt > 0)
                text += QStringLiteral(" · ") + QString::number(coverage.exempt) + QStringLiteral(" exempt");
        }
        _switches[i]->setText(text);
        _switches[i]->setChecked(edited.covers(type));
        _switches[i]->toggle()->setEnabled(manage && !busy);
    }

    _minimumText->setText(minimum == 1 ? QStringLiteral("1 approver")
                                       : QString::number(minimum) + QStringLiteral(" different approvers"));
    _minimumValue->setText(QString::number(minimum));
    _minimumValue->setAccessibleName(QStringLiteral("Minimum approvals"));
    _minimumValue->setAccessibleDescription(QString::number(minimum));
    // Both buttons test the value they would lead to. Minus is off at 1, and plus asks whether
    // minimum + 1 is allowed: at 2 it asks about 3, which by the rule stated below takes at least
    // 4 owners and admins.
    _fewer->setEnabled(manage && !busy && minimum > 1);
    _more->setEnabled(manage && !busy && rules.approvalMinimumAllowed(*organization, minimum + 1));
    // Both texts express the same bound, that a minimum of N needs more than N owners and admins.
    // A maximum of 1 gets its own wording to explain why the plus button is off.
    if (max == 1)
        _bounds->setText(QStringLiteral("Only 1 is possible now: ") + organization->name + QStringLiteral(" has ") +
                         QString::number(count) + QLatin1Char(' ') +
                         (count == 1 ? QStringLiteral("owner or admin") : QStringLiteral("owners and admins")) +
                         QStringLiteral(", and a minimum of 2 needs at least 3."));
    else
        _bounds->setText(QStringLiteral("Up to ") + QString::number(max) +
                         QStringLiteral(": a minimum of N needs more than N owners and admins, and ") +
                         organization->name + QStringLiteral(" has ") + QString::number(count) + QStringLiteral("."));
    // A stored minimum can become impossible without an edit: 3 is fine with 4 owners and admins,
    // but not after one of them leaves. Save then stays disabled until the value is lowered, which
    // the minus button still permits because it does not depend on this check.
    const bool allowed = rules.approvalMinimumAllowed(*organization, minimum);
    const QString notAllowed = allowed ? QString()
                                       : countedWords(minimum, u"approval") +
                                             QStringLiteral(" is no longer possible: lower it to ") +
                                             QString::number(max) + QStringLiteral(" or fewer.");
    // Label and live region get the same text, and an allowed minimum sends an empty one to both,
    // so that an earlier warning does not linger.
    _notAllowedText->setText(notAllowed);
    _notAllowed->setMessage(notAllowed);
    _notAllowed->setVisible(!allowed);

    const std::optional<ApprovalConsequence> consequence =
        approvalConsequences(state, *group, saved, savedMinimum, edited, minimum);
    _consequence->setVisible(consequence.has_value());
    _weakens->setVisible(consequence && consequence->weakens);
    _consequenceText->setText(consequence ? consequence->text : QString());
    _save->setVisible(manage);
    // Saving needs a real change, no action in progress and an allowed minimum. Undo leaves out
    // the last condition, so an edit that cannot be saved can still be taken back.
    _save->setEnabled(consequence.has_value() && !busy && allowed);
    _undo->setVisible(manage && consequence.has_value());
    _undo->setEnabled(!busy);

    _refreshLeftOver(manage);
    _refreshApplying(state, *group, manage);
}

void ApprovalRulesScreen::_refreshLeftOver(bool manage) {
    (void)manage;
    // The key holds the type's number and the count of ids for each card, for example "2:5;" for
    // five items of the type with value 2. Unchanged cards are left alone, so an unrelated refresh
    // does not take the focus from a button. The ids need not be part of it, because a button
    // looks them up by type when clicked.
    QString shown;
    for (const auto& [type, ids] : _leftOver)
        shown +=
            QString::number(static_cast<int>(type)) + QLatin1Char(':') + QString::number(ids.size()) + QLatin1Char(';');
    if (shown != _leftOverShown) {
        _leftOverShown = shown;
        // takeAt() hands over the layout item but does not delete its widget, so both are disposed
        // of here. Hiding takes the old card off the page at once, and deleteLater() waits for the
        // event loop, so a button whose click is still being handled is not destroyed under it.
        while (QLayoutItem* item = _leftOverLayout->takeAt(0)) {
            if (QWidget* old = item->widget()) {
                old->hide();
                old->deleteLater();
            }
            delete item;
        }
        for (const auto& [type, ids] : _leftOver) {
            auto* card = new TeamsCard(_leftOverBox, space::m);
            card->setObjectName(QStringLiteral("leftOverCard"));
            const QString count = QString::number(ids.size());
            card->column()->addWidget(settingsLabel(count + QLatin1Char(' ') + approvalRuleKindWord(type) +
                                                        QStringLiteral(" still need approval"),
                                                    card, QStringLiteral("subtitle")));
            card->column()->addWidget(
                settingsLabel(QStringLiteral("The rule is off, but these items stay gated until you "
                                             "remove approval from them. You do not have to."),
                              card));
            auto* remove = new QPushButton(QStringLiteral("Remove approval from the ") + count + QLatin1Char(' ') +
                                               approvalItems(static_cast<std::int64_t>(ids.size())) +
                                               QStringLiteral(" this rule covered"),
                                           card);
            remove->setObjectName(QStringLiteral("removeApprovalButton"));
            remove->setProperty("outlined", true);
            // A copy for the lambda, since the loop's binding refers to a map entry that a later
            // save or removal can drop.
            const VaultItemType removing = type;
            connect(remove, &QPushButton::clicked, this,
                    [this, removing] { startViewTask(this, removeApproval(removing)); });
            card->column()->addWidget(remove, 0, Qt::AlignLeft);
            _leftOverLayout->addWidget(card);
        }
    }
    // Kept outside the rebuild because a busy change does not alter the key, yet existing buttons
    // still have to be switched off and on.
    for (QPushButton* button : _leftOverBox->findChildren<QPushButton*>(QStringLiteral("removeApprovalButton")))
        button->setEnabled(!_busy->busy());
}

void ApprovalRulesScreen::_refreshApplying(AppState& state, const Group& group, bool manage) {
    ApprovalPolicy& rules = state.part<ApprovalPolicy>();
    const ApprovalConversionState& conversion = state.part<ApprovalConversion>().approvalConversion();
    const int unconverted = group.vaultId.isEmpty() ? 0 : rules.approvalUnconverted(group.vaultId);
    // The app's count and the server's count can differ, for instance when one of them is behind,
    // so the section stays visible while either is above 0.
    const std::int64_t server = approvalServerUnapplied(state, group);
    const std::vector<ApprovalConversionSkip> skips = conversion.skippedIn(group.vaultId);
    // For managers, one reason is enough: a run in progress, items left by either count, or items
    // that were skipped. Otherwise the early return leaves the hidden widgets with their old
    // contents, which the next visible pass sets again.
    const bool shown = manage && (conversion.running || unconverted > 0 || server > 0 || !skips.empty());
    _applying->setVisible(shown);
    if (!shown)
        return;
    // Retry is off during a run, so that a second one cannot be started from this page.
    if (QPushButton* retry = _applyingTitle->action())
        retry->setEnabled(!conversion.running);
    _progress->setVisible(conversion.running);
    _milestones->setVisible(conversion.running);
    if (conversion.running) {
        _applyingText->setText(QStringLiteral("Converting ") + QString::number(conversion.done) +
                               QStringLiteral(" of ") + QString::number(conversion.total) +
                               QStringLiteral(". Each item is opened once and gets a new key that only approvers "
                                              "hold."));
        // With a total of 0 the range is 0 to 0, which QProgressBar shows as a busy indicator
        // instead of a share. max() keeps a negative total from giving an inverted range.
        _progress->setRange(0, std::max(0, conversion.total));
        _progress->setValue(conversion.total > 0 ? conversion.done : 0);
        _milestones->setProgress(conversion.done, conversion.total);
    } else if (unconverted == 0 && server == 0) {
        // With no run and both counts at 0, skipped items are the only reason left for the section
        // to be visible, so the "listed below" always has a list.
        _applyingText->setText(QStringLiteral("Everything a rule covers is converted, except what is listed below."));
    } else {
        // The larger count is used because both may describe the same items, and a sum could count
        // them twice: 3 here and 5 on the server give 5.
        const std::int64_t k = std::max<std::int64_t>(unconverted, server);
        _applyingText->setText(QString::number(k) + QLatin1Char(' ') +
                               (k == 1 ? QStringLiteral("item is") : QStringLiteral("items are")) +
                               QStringLiteral(" covered by a rule but not converted yet. Members cannot open them "
                                              "meanwhile."));
    }
    // The ASCII unit separator stands between name and reason and the record separator after each
    // entry. Without them the pairs "ab", "c" and "a", "bc" would give the same key, and a changed
    // list could be missed.
    QString key;
    for (const ApprovalConversionSkip& skip : skips)
        key += skip.name + QChar(0x1f) + skip.reason + QChar(0x1e);
    // Only the rebuilding of the rows may come after this return. Anything that must follow the
    // progress of a run belongs above it.
    if (key == _skipsShown)
        return;
    _skipsShown = key;
    while (QLayoutItem* item = _skipsLayout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    for (const ApprovalConversionSkip& skip : skips) {
        auto* row = new QWidget(_skips);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(margins(space::none, space::xxs));
        auto* icon = new QLabel(row);
        setIconPixmap(icon, symbolIcon(Symbol::close, icon), 16);
        line->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->addWidget(settingsLabel(skip.name.isEmpty() ? QStringLiteral("An item") : skip.name, row));
        texts->addWidget(settingsLabel(skip.reason, row, QStringLiteral("muted")));
        line->addLayout(texts, 1);
        _skipsLayout->addWidget(row);
    }
}

// Confirms, asks for the password, collects the items of dropped rules and only then applies the
// change. The page can close and AppState can change at each co_await, so the values needed are
// copied beforehand and the page is checked after each one.
QCoro::Task<> ApprovalRulesScreen::save() {
    // Turns null when the page is destroyed, while this stays a plain pointer. Members may be used
    // after a co_await only once this has been tested.
    QPointer<ApprovalRulesScreen> self = this;
    AppState* state = &AppScope::read(this);
    const Organization* found = _org();
    const Group* foundGroup = _group();
    if (!found || !foundGroup)
        co_return;
    // Copies, because the event loop runs while the dialogs are open and an update of AppState can
    // invalidate the pointers.
    const Organization organization = *found;
    const Group group = *foundGroup;
    ApprovalPolicy& rules = state->part<ApprovalPolicy>();
    const ApprovalRules saved = rules.groupApprovalRules(group);
    const std::int64_t savedMinimum = rules.groupApprovalMinimum(group);
    const ApprovalRules edited = shownRule();
    const std::int64_t minimum = shownMinimum();
    // Worked out from the same local values that are applied later, so the user confirms exactly
    // what is sent even if the page's edits change in the meantime.
    const std::optional<ApprovalConsequence> consequence =
        approvalConsequences(*state, group, saved, savedMinimum, edited, minimum);
    if (!consequence)
        co_return;
    const QString name = teamsGroupName(group);
    auto asking =
        confirm(this, QStringLiteral("Save rules"), consequence->text,
                (consequence->weakens ? QStringLiteral("Weaken approval in ") : QStringLiteral("Change approval in ")) +
                    name + QStringLiteral("?"),
                consequence->weakens);
    const bool confirmed = co_await asking;
    if (!confirmed || !isStillShown(self))
        co_return;
    auto prompting = teamsLocalPassword(this, QStringLiteral("Save rules"),
                                        QStringLiteral("Changing who must approve access in ") + organization.name +
                                            QStringLiteral(" is a sensitive action."));
    std::optional<QString> password = co_await prompting;
    if (!password || !isStillShown(self))
        co_return;
    // Collected before the rules change and kept in a local, so a failed save leaves the current
    // cards as they are. Kinds without gated items are left out, which avoids a card that offers
    // to ungate 0 items.
    std::map<VaultItemType, std::vector<QString>> leftOver;
    for (VaultItemType type : saved.missingFrom(edited)) {
        std::vector<QString> ids;
        if (!group.vaultId.isEmpty())
            for (const VaultItem& item : rules.gatedItemsOf(group.vaultId, type))
                ids.push_back(item.id);
        if (!ids.empty())
            leftOver[type] = std::move(ids);
    }
    const QString secret = *password;
    password->fill(QChar(0));
    auto running = _busy->run(
        [state, organization, group, secret, minimum, edited] {
            return state->part<ApprovalConversion>().setApprovalRules(organization, group, secret, minimum, edited);
        },
        QStringLiteral("Approval rules saved"));
    const bool ok = co_await running;
    // Tests only that the page exists, not that it is still shown: the change may already be
    // stored, and a hidden page has to drop its edits too.
    if (!self)
        co_return;
    // A failure keeps the edits so that the user can try again. Success replaces _leftOver as a
    // whole, possibly with an empty map, so offers from an earlier save go away.
    if (ok) {
        _editedRule.reset();
        _editedMinimum.reset();
        _leftOver = std::move(leftOver);
    }
    refresh();
}

// Removes the gate from the items recorded when the rule was dropped, not from the result of a new
// search; items gated since then are not touched.
QCoro::Task<> ApprovalRulesScreen::removeApproval(VaultItemType type) {
    QPointer<ApprovalRulesScreen> self = this;
    const auto found = _leftOver.find(type);
    if (found == _leftOver.end() || found->second.empty())
        co_return;
    // Copied before the first co_await, because another save can replace _leftOver while a dialog
    // is open and so invalidate the iterator.
    const std::vector<QString> ids = found->second;
    const Group* group = _group();
    const QString name = group ? teamsGroupName(*group) : QString();
    const std::int64_t count = static_cast<std::int64_t>(ids.size());
    auto asking = confirm(this, QStringLiteral("Remove approval"),
                          QStringLiteral("Weakening: anyone in ") + name +
                              QStringLiteral(" will be able to open these ") + approvalRuleKindWord(type) +
                              QStringLiteral(" without asking. Each is opened once (a logged release) and its key is "
                                             "shared with the group again. Items someone gated on purpose are "
                                             "included; leave this if that matters."),
                          QStringLiteral("Remove approval from ") + QString::number(count) + QLatin1Char(' ') +
                              approvalItems(count) + QStringLiteral("?"),
                          true);
    const bool confirmed = co_await asking;
    if (!confirmed || !isStillShown(self))
        co_return;
    auto prompting = teamsLocalPassword(this, QStringLiteral("Remove approval"),
                                        QStringLiteral("Removing approval from items is a sensitive action."));
    std::optional<QString> password = co_await prompting;
    if (!password || !isStillShown(self))
        co_return;
    AppState* state = &AppScope::read(this);
    // run() reports only success or failure, so the number of changed items comes back through
    // this shared value. Shared ownership keeps it valid whether the task or this coroutine ends
    // first.
    auto changed = std::make_shared<int>(0);
    const QString secret = *password;
    password->fill(QChar(0));
    auto running = _busy->run([state, ids, secret, changed]() -> QCoro::Task<> {
        // Values are passed as parameters, not captures, for the same reason as in the Retry
        // action.
        return [](AppState* removing, std::vector<QString> items, QString pass,
                  std::shared_ptr<int> out) -> QCoro::Task<> {
            auto remove = removing->part<ApprovalConversion>().removeApprovalFrom(items, pass);
            *out = co_await remove;
        }(state, ids, secret, changed);
    });
    const bool ok = co_await running;
    if (!self)
        co_return;
    // The message gives the number that the call returned, which need not equal the number asked
    // for. The entry is erased only on success, and the refresh() below then removes its card;
    // after a failure the card stays for another try.
    if (ok) {
        showMessage(this, QStringLiteral("Approval removed from ") + QString::number(*changed) + QLatin1Char(' ') +
                              approvalItems(*changed));
        _leftOver.erase(type);
    }
    refresh();
}

} // namespace zelvon
