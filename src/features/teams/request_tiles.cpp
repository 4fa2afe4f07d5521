/*
 * Turns open questions in an organization (people to admit, devices to approve, access to give,
 * invitations to send or withdraw) into widgets that ask first and act second. A click starts a
 * coroutine that copies what it needs out of the widget, shows a dialog and suspends until it
 * closes. It goes on only if the answer was yes and the page is still shown, then hands the call
 * on the app state to guard() together with a success text. After the wait the coroutines use
 * their local copies and the page pointer, not the widget they began in, because that widget may
 * be gone by then. The invitation flow adds a second step: when the call yields a code, another
 * dialog shows it.
 */
#include "features/teams/request_tiles.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/invitations.h"
#include "core/app_state/organizations.h"
#include "features/teams/teams_parts.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/clipboard_actions.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The group flagged as everyone is described by what it opens, since its own name would not read
// well in these sentences: "is waiting for access to shared items". Other groups appear under
// their name.
QString requestGrantPlace(const Group& group) {
    return group.everyone ? QStringLiteral("shared items") : group.name;
}

// A dialog of one decision: title, the body's widgets, "Cancel" (or another word) and the confirm button.
QDialog* requestDialog(QWidget* context, const QString& objectName, const QString& title) {
    // The parent is the top-level window and not the tile, so a tile that is deleted while its
    // dialog is open does not take the dialog with it.
    auto* dialog = new QDialog(context->window());
    dialog->setObjectName(objectName);
    // Has to run before the dialog is returned: callers fetch dialog->layout() at once and cast it
    // to QVBoxLayout to add their own widgets.
    teamsPrepareDialog(dialog, title, 380);
    return dialog;
}

} // namespace

// Lays out icon, text and button in one row. The derived classes supply the icon and the sentence,
// and their review() holds the whole decision.
RequestTile::RequestTile(const QIcon& icon, const QString& text, QWidget* parent)
    : QFrame(parent)
    , _review(new QPushButton(QStringLiteral("Review"), this)) {
    // A general name to start with. The derived constructors run after this one and replace it
    // with their own, such as "admissionTile".
    setObjectName(QStringLiteral("requestTile"));
    setProperty("card", true);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(margins(space::m, space::s));
    line->setSpacing(space::m);
    auto* image = new QLabel(this);
    image->setFixedSize(24, 24);
    image->setPixmap(icon.pixmap(24, 24));
    line->addWidget(image);
    auto* label = settingsLabel(text, this);
    label->setObjectName(QStringLiteral("requestText"));
    // The stretch of 1 gives the text all spare width and keeps the button at the far edge.
    line->addWidget(label, 1);
    _review->setObjectName(QStringLiteral("reviewButton"));
    _review->setProperty("outlined", true);
    // Several tiles can stand below each other with the same "Review" caption, so the accessible
    // name carries the sentence that tells them apart.
    _review->setAccessibleName(QStringLiteral("Review: ") + text);
    line->addWidget(_review);
    // review() is called at click time, when the derived object is fully built, so the call
    // reaches the derived tile's version. Called directly in this constructor it would not.
    connect(_review, &QPushButton::clicked, this, [this] { startViewTask(this, review()); });
}

// ---- Admission ----

AdmissionTile::AdmissionTile(PendingAdmission admission, QWidget* parent)
    : RequestTile(symbolIcon(Symbol::approval, parent),
                  admission.member.name + QStringLiteral(" has signed in and is waiting to be admitted"), parent)
    , _admission(std::move(admission)) {
    // The base class is initialised before _admission, so the sentence above reads the member's
    // name while the parameter is still intact. The move comes afterwards.
    setObjectName(QStringLiteral("admissionTile"));
}

// Shows the keys' fingerprint with a verdict on how far it is already proven, and admits the
// member once the dialog is accepted.
QCoro::Task<> AdmissionTile::review() {
    // A QPointer turns null when its widget is destroyed, which is what makes the check after the
    // wait possible. A plain pointer would dangle.
    QPointer<QWidget> page = teamsGuardContext(this);
    // The copy lives in the coroutine frame. _admission belongs to the tile and may be destroyed
    // while the dialog is open.
    const PendingAdmission admission = _admission;
    QDialog* dialog = requestDialog(this, QStringLiteral("admissionDialog"),
                                    QStringLiteral("Admit ") + admission.member.name + QStringLiteral("?"));
    // static_cast does no check at run time, so this relies on teamsPrepareDialog() having
    // installed a QVBoxLayout. Another layout type there would be undefined behaviour here.
    auto* column = static_cast<QVBoxLayout*>(dialog->layout());
    column->addWidget(settingsLabel(admission.member.email + QStringLiteral(" will be added to ") + admission.org.name +
                                        QStringLiteral("'s signed member list as ") +
                                        teamsRoleLabel(admission.member.role).toLower() + QStringLiteral("."),
                                    dialog));
    QString verdict;
    QString state;
    // The wording for the two cases in which the admin has to compare the number: the click states
    // that the comparison was made. A correct answer to the invite code replaces it with a plain
    // "Admit".
    QString confirmLabel = QStringLiteral("It matches, admit");
    // verified has three states: true when the code was answered correctly, false when the answer
    // does not fit the keys, and empty when there is no answer to judge. An empty value equals
    // neither true nor false and ends in the last branch, so testing it as a plain condition would
    // mix up the last two.
    if (admission.verified == true) {
        verdict = QStringLiteral("Their app answered the invite code you gave them, which the server never saw. These "
                                 "are their keys. You can still compare the safety number:");
        state = QStringLiteral("success");
        confirmLabel = QStringLiteral("Admit");
    } else if (admission.verified == false) {
        verdict = QStringLiteral("The answer to your invite code does NOT match these keys. Do not admit them unless "
                                 "the safety number below matches what they read out to you.");
        state = QStringLiteral("error");
    } else {
        verdict = QStringLiteral("Ask them for the safety number shown under Teams on their device, by phone or in "
                                 "person, and check it is exactly:");
    }
    auto* verdictLabel = settingsLabel(verdict, dialog);
    verdictLabel->setObjectName(QStringLiteral("admissionVerdict"));
    // Without a verdict either way the property stays unset and the label keeps its normal look.
    if (!state.isEmpty())
        verdictLabel->setProperty("state", state);
    column->addWidget(verdictLabel);
    // Shown in all three cases, because each verdict text ends by pointing to the number below it.
    column->addWidget(new TeamsFingerprint(admission.fingerprint, dialog));
    column->addWidget(settingsLabel(QStringLiteral("If it differs, do not admit them: someone else's keys are being "
                                                   "presented under their name."),
                                    dialog));
    QPushButton* admit = teamsDialogButtons(dialog, column, confirmLabel, QStringLiteral("admitButton"));
    QObject::connect(admit, &QPushButton::clicked, dialog, &QDialog::accept);
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    // Cancelling or closing the dialog gives another result than Accepted. The page is tested as
    // well because it can disappear during the wait, and the lines below use it.
    if (result != QDialog::Accepted || !isStillShown(page))
        co_return;
    AppState* appState = &AppScope::read(page);
    // The action captures copies, so it does not depend on the tile. The last argument is the
    // message for a successful admission.
    auto running = guard(
        page,
        [appState, admission] { return appState->part<Invitations>().admitMember(admission.org, admission.member); },
        admission.member.name + QStringLiteral(" admitted"));
    co_await running;
}

// ---- Admit all ----

AdmitAllTile::AdmitAllTile(Organization organization, std::vector<PendingAdmission> admissions, QWidget* parent)
    : RequestTile(symbolIcon(Symbol::check, parent),
                  QStringLiteral("Admit all ") + QString::number(admissions.size()) +
                      QStringLiteral(" people who are waiting"),
                  parent)
    , _organization(std::move(organization))
    , _admissions(std::move(admissions)) {
    // As with a single admission, the count in the text is taken before the vector is moved into
    // _admissions. Read after the move, it could no longer be relied on.
    setObjectName(QStringLiteral("admitAllTile"));
}

// Puts all waiting people into one dialog with one answer: they are admitted together or not at
// all. With three people waiting the title begins "Admit 3 people to" and the success text is "3
// people admitted".
QCoro::Task<> AdmitAllTile::review() {
    QPointer<QWidget> page = teamsGuardContext(this);
    const Organization organization = _organization;
    std::vector<Member> members;
    QDialog* dialog = requestDialog(this, QStringLiteral("admitAllDialog"),
                                    QStringLiteral("Admit ") + QString::number(_admissions.size()) +
                                        QStringLiteral(" people to ") + organization.name);
    auto* column = static_cast<QVBoxLayout*>(dialog->layout());
    column->addWidget(settingsLabel(QStringLiteral("Compare each fingerprint with that person, in person or on a call. "
                                                   "Admit them only if every one matches."),
                                    dialog));
    auto* scroll = new QScrollArea(dialog);
    // Lets the list take the width of the viewport, so its labels follow when the dialog is
    // resized.
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    for (const PendingAdmission& admission : _admissions) {
        // Filled in the same loop that draws the rows, so the members sent later are exactly those
        // whose fingerprints were on screen, even if the tile has been replaced since.
        members.push_back(admission.member);
        rows->addWidget(
            settingsLabel(admission.member.name + QStringLiteral(" (") + admission.member.email + QStringLiteral(")"),
                          list, QStringLiteral("labelSmall")));
        auto* number = settingsLabel(admission.fingerprint, list);
        number->setFont(monospaceFont(12));
        number->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // A screen reader gets the fingerprint spelled out, since it has to be compared character
        // by character.
        number->setAccessibleName(QStringLiteral("Fingerprint ") + spellOut(admission.fingerprint));
        rows->addWidget(number);
    }
    // Takes up the height left over by a short list, so the rows stay together at the top.
    rows->addStretch(1);
    // The list needs its layout before this call, or QScrollArea would not show it. The scroll
    // area owns the list from here on.
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
    QPushButton* admit =
        teamsDialogButtons(dialog, column, QStringLiteral("All match, admit"), QStringLiteral("admitAllButton"));
    QObject::connect(admit, &QPushButton::clicked, dialog, &QDialog::accept);
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !isStillShown(page))
        co_return;
    AppState* appState = &AppScope::read(page);
    const QString count = QString::number(members.size());
    // One call carries the whole list, so there is one outcome to report and not one per person.
    auto running = guard(
        page,
        [appState, organization, members] { return appState->part<Invitations>().admitMembers(organization, members); },
        count + QStringLiteral(" people admitted"));
    co_await running;
}

// ---- Device request ----

DeviceRequestTile::DeviceRequestTile(OrgDeviceRequest request, QString organizationName, QWidget* parent)
    : RequestTile(symbolIcon(Symbol::shield, parent),
                  request.userName + QStringLiteral("'s device \"") + request.name +
                      QStringLiteral("\" is waiting to be approved"),
                  parent)
    , _request(std::move(request))
    , _organizationName(std::move(organizationName)) {
    setObjectName(QStringLiteral("deviceRequestTile"));
}

// Asks whether a member's new device is theirs. Unlike an admission, this can end in a dialog that
// offers no way to approve.
QCoro::Task<> DeviceRequestTile::review() {
    QPointer<QWidget> page = teamsGuardContext(this);
    const OrgDeviceRequest request = _request;
    QDialog* dialog =
        requestDialog(this, QStringLiteral("deviceRequestDialog"), QStringLiteral("Approve this device?"));
    auto* column = static_cast<QVBoxLayout*>(dialog->layout());
    // _organizationName is read straight from the tile, which is fine here because the coroutine
    // has not suspended yet. Used after the wait, it would need a local copy like request.
    column->addWidget(settingsLabel(request.userName + QStringLiteral(" signed in on \"") + request.name +
                                        QStringLiteral("\" (") + request.platform +
                                        QStringLiteral("). Approve it only if they confirm it is theirs; it will then "
                                                       "receive ") +
                                        _organizationName + QStringLiteral("'s vaults."),
                                    dialog));
    // The fingerprint is what the member compares on their own device; without it there is nothing to compare, and
    // the device is not approved.
    const bool comparable = !request.keyFingerprint.isEmpty();
    if (comparable) {
        column->addWidget(settingsLabel(QStringLiteral("Device fingerprint"), dialog, QStringLiteral("muted")));
        auto* value = settingsLabel(request.keyFingerprint, dialog);
        value->setObjectName(QStringLiteral("deviceFingerprint"));
        value->setFont(monospaceFont(11));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        value->setAccessibleName(QStringLiteral("Fingerprint ") + spellOut(request.keyFingerprint));
        column->addWidget(value);
    } else {
        auto* missing = settingsLabel(QString::fromUtf8(kNoDeviceFingerprintSentence), dialog);
        missing->setObjectName(QStringLiteral("deviceFingerprintMissing"));
        missing->setProperty("state", QStringLiteral("error"));
        column->addWidget(missing);
    }
    QPushButton* approve =
        teamsDialogButtons(dialog, column, QStringLiteral("Approve device"), QStringLiteral("approveDeviceButton"));
    approve->setEnabled(comparable);
    // The button is looked up by its object name, so this has to follow teamsDialogButtons(),
    // which creates it. If none is found, the dialog simply keeps its standard wording.
    if (auto* notNow = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")))
        notNow->setText(QStringLiteral("Not now"));
    QObject::connect(approve, &QPushButton::clicked, dialog, &QDialog::accept);
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    // comparable is tested again although the button is disabled without a fingerprint. The
    // approval thus does not hang on the state of a widget: an accepted dialog alone is not
    // enough.
    if (result != QDialog::Accepted || !comparable || !isStillShown(page))
        co_return;
    AppState* appState = &AppScope::read(page);
    auto running = guard(
        page, [appState, request] { return appState->part<Invitations>().approveMemberDevice(request); },
        QStringLiteral("Device approved"));
    co_await running;
}

// ---- Pending grant ----

PendingGrantTile::PendingGrantTile(PendingGrant grant, QWidget* parent)
    : RequestTile(symbolIcon(Symbol::lockOpen, parent),
                  grant.member.name + QStringLiteral(" is waiting for access to ") + requestGrantPlace(grant.group),
                  parent)
    , _grant(std::move(grant)) {
    setObjectName(QStringLiteral("pendingGrantTile"));
}

// Uses the ready-made confirm() dialog, as the decision fits in one message. The message is built
// from up to three paragraphs before the question is asked.
QCoro::Task<> PendingGrantTile::review() {
    QPointer<QWidget> page = teamsGuardContext(this);
    // Read before the wait, unlike in the other tiles, because the message itself needs data from
    // Organizations.
    AppState* appState = &AppScope::read(this);
    const PendingGrant grant = _grant;
    Organizations& organizations = appState->part<Organizations>();
    // The question and the message use identity.name, which can differ from the name in the grant.
    // The tile and the success text keep grant.member.name.
    const MemberIdentity identity = organizations.memberIdentity(grant.org.id, grant.member.id, grant.member.name);
    const std::optional<QString> fingerprint = organizations.memberFingerprint(grant.org, grant.member);
    QString message = identity.name + QStringLiteral(" (") + grant.member.email +
                      QStringLiteral(") is a verified member of ") + grant.org.name +
                      QStringLiteral(" and will be able to open everything in ") + requestGrantPlace(grant.group) +
                      QStringLiteral(".");
    if (identity.warning)
        message += QStringLiteral("\n\n") + *identity.warning;
    // The safety number is added when this member is not pinned here and a fingerprint is known.
    // For a pinned member the comparison is not asked for again, and without a fingerprint the
    // paragraph would have nothing to show.
    if (!organizations.pinnedMember(grant.org.id, grant.member.id) && fingerprint)
        message += QStringLiteral("\n\nSomeone else admitted this person. If you are not sure who they are, compare "
                                  "their safety number first:\n") +
                   *fingerprint;
    auto asking = confirm(page, QStringLiteral("Give access"), message,
                          QStringLiteral("Give ") + identity.name + QStringLiteral(" access?"), false);
    const bool confirmed = co_await asking;
    if (!confirmed || !isStillShown(page))
        co_return;
    auto running = guard(
        page, [appState, grant] { return appState->part<Groups>().grantAccess(grant.org, grant.group, grant.member); },
        grant.member.name + QStringLiteral(" can now open ") + requestGrantPlace(grant.group));
    co_await running;
}

// ---- Invitations ----

InviteDialog::InviteDialog(QWidget* parent, bool codesOffered)
    : QDialog(parent)
    , _email(new QLineEdit(this))
    , _error(settingsLabel(QString(), this))
    , _member(new QRadioButton(QStringLiteral("Member"), this))
    , _admin(new QRadioButton(QStringLiteral("Admin"), this)) {
    setObjectName(QStringLiteral("inviteDialog"));
    teamsPrepareDialog(this, QStringLiteral("Invite member"), 380);
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->addWidget(settingsLabel(QStringLiteral("Email"), this));
    _email->setObjectName(QStringLiteral("inviteEmail"));
    _email->setAccessibleName(QStringLiteral("Email"));
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    // Enter in the field takes the same path as the button, so both go through the check in
    // submit().
    connect(_email, &QLineEdit::returnPressed, this, [this] { submit(); });
    column->addWidget(_email);
    _error->setObjectName(QStringLiteral("inviteError"));
    _error->setProperty("state", QStringLiteral("error"));
    // Hidden from the start, so the layout reserves no room for it until submit() has something to
    // report.
    _error->setVisible(false);
    column->addWidget(_error);
    auto* roles = new QHBoxLayout;
    _member->setObjectName(QStringLiteral("roleMember"));
    _admin->setObjectName(QStringLiteral("roleAdmin"));
    // Radio buttons with the same parent exclude each other, so one of the two is checked at all
    // times and role() needs to look at _admin alone.
    _member->setChecked(true);
    roles->addWidget(_member);
    roles->addWidget(_admin);
    roles->addStretch(1);
    column->addLayout(roles);
    // When codes are not offered, _code is never created, and withCode() relies on the null
    // pointer to answer false.
    if (codesOffered) {
        _code = new QCheckBox(QStringLiteral("Invite with a code"), this);
        _code->setObjectName(QStringLiteral("inviteWithCode"));
        _code->setChecked(true);
        column->addWidget(_code);
        column->addWidget(settingsLabel(QStringLiteral("They accept the invitation with a code you hand them, which "
                                                       "proves their keys to you. Off: they are added at once and you "
                                                       "compare safety numbers instead."),
                                        this, QStringLiteral("muted")));
    }
    QPushButton* send = teamsDialogButtons(this, column, QStringLiteral("Send invite"), QStringLiteral("sendInvite"));
    // QLineEdit passes Enter on to the dialog, which would click its default button. With
    // returnPressed already connected, submit() would then run twice for one key press, so the
    // button is neither default nor auto-default.
    send->setDefault(false);
    send->setAutoDefault(false);
    connect(send, &QPushButton::clicked, this, [this] { submit(); });
    _email->setFocus();
}

QString InviteDialog::email() const {
    // Trimmed here so that the check in submit() and the address finally sent are the same text,
    // without spaces picked up when pasting.
    return _email->text().trimmed();
}

OrgRole InviteDialog::role() const {
    return _admin->isChecked() ? OrgRole::admin : OrgRole::member;
}

bool InviteDialog::withCode() const {
    return _code && _code->isChecked();
}

void InviteDialog::submit() {
    // Just a check for an "@", meant to catch slips such as a name typed into the field. If it
    // fails, the dialog stays open with the input kept.
    if (email().contains(QLatin1Char('@'))) {
        accept();
        return;
    }
    const QString sentence = QStringLiteral("Enter a valid email address.");
    _error->setText(sentence);
    _error->setVisible(true);
    // The label appears without the focus moving, so the sentence is also announced for people who
    // use a screen reader.
    announce(this, sentence, true);
}

// Runs the invitation from the form to the code. The organization is taken by value because a
// reference could dangle once the coroutine suspends.
QCoro::Task<> inviteToOrganization(QWidget* view, Organization organization) {
    QPointer<QWidget> page = teamsGuardContext(view);
    AppState* state = &AppScope::read(view);
    // In demo mode the dialog offers no code, so withCode() is false there and the flow ends after
    // the invitation.
    auto* dialog = new InviteDialog(view->window(), !state->isDemo());
    // The fields are read after the dialog has closed, and it may have been destroyed along with
    // its window by then. The pointer is therefore tested before they are touched.
    QPointer<InviteDialog> alive = dialog;
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !alive || !isStillShown(page))
        co_return;
    const QString email = alive->email();
    const OrgRole role = alive->role();
    const bool withCode = alive->withCode();
    // guard() gives back only whether the action succeeded, so the code needs another way out. The
    // shared pointer keeps its place alive for both coroutines, whichever ends first.
    auto code = std::make_shared<std::optional<QString>>();
    const QString organizationId = organization.id;
    auto running = guard(
        page,
        [state, organizationId, email, role, withCode, code]() -> QCoro::Task<> {
            // A lambda's captures live in the lambda object and not in the coroutine frame, so a
            // coroutine that used them after a suspension could read freed memory. This inner
            // lambda captures nothing and takes everything as parameters, which are copied into
            // the frame.
            return [](AppState* inviting, QString org, QString address, OrgRole as, bool coded,
                      std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<> {
                auto invite = inviting->part<Invitations>().inviteMember(org, address, as, coded);
                *out = co_await invite;
            }(state, organizationId, email, role, withCode, code);
        },
        withCode ? QString() : QStringLiteral("Invitation emailed to ") + email);
    const bool ok = co_await running;
    // Three ways to end here: the call failed, it succeeded without a code, or the page has gone.
    // With a code requested the success text above is empty, as the next dialog is the
    // confirmation.
    if (!ok || !*code || !isStillShown(page))
        co_return;
    auto showing = showInviteCode(page, email, **code);
    co_await showing;
}

// Shows the code until the dialog is closed. How it is closed makes no difference, because the
// invitation has already been made.
QCoro::Task<> showInviteCode(QWidget* context, QString email, QString code) {
    auto* shownCode = new QDialog(context->window());
    shownCode->setObjectName(QStringLiteral("inviteCodeDialog"));
    teamsPrepareDialog(shownCode, QStringLiteral("Invite code"), 380);
    auto* column = static_cast<QVBoxLayout*>(shownCode->layout());
    column->addWidget(
        settingsLabel(QStringLiteral("Give this code to ") + email +
                          QStringLiteral(" yourself: in person, by phone or in a chat you trust. Not by a "
                                         "way the server could read. They enter it when accepting, and "
                                         "you can then admit them without comparing safety numbers."),
                      shownCode));
    auto* value = settingsLabel(code, shownCode);
    value->setObjectName(QStringLiteral("inviteCode"));
    value->setFont(monospaceFont(13));
    // Selectable by mouse and keyboard, so the code can also be picked up without the Copy button.
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(value);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copy"), shownCode);
    copy->setObjectName(QStringLiteral("copyCodeButton"));
    copy->setProperty("flat", true);
    // The code lets an admin skip comparing safety numbers: it is copied as a secret, kept out of clipboard
    // histories and cleared again.
    QObject::connect(copy, &QPushButton::clicked, shownCode, [shownCode, code] {
        startViewTask(shownCode, copyToClipboard(shownCode, code, QStringLiteral("Invite code"), true));
    });
    auto* done = new QPushButton(QStringLiteral("Done"), shownCode);
    done->setObjectName(QStringLiteral("doneButton"));
    QObject::connect(done, &QPushButton::clicked, shownCode, &QDialog::accept);
    row->addWidget(copy);
    row->addWidget(done);
    column->addLayout(row);
    auto closing = teamsAwaitDialog(shownCode);
    co_await closing;
}

// ---- Pending invitations ----

PendingInvitationRow::PendingInvitationRow(Organization organization, PendingInvitation invitation, QWidget* parent)
    : QFrame(parent)
    , _organization(std::move(organization))
    , _invitation(std::move(invitation))
    , _withdraw(new QToolButton(this)) {
    // The parameters have been moved from at this point, so the body reads _invitation and not
    // invitation.
    setObjectName(QStringLiteral("pendingInvitationRow"));
    // The row can be reached with Tab but does not take focus on a click. On focus its accessible
    // name gives address, state and role in one sentence.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(_invitation.email + QStringLiteral(", invited, has no account yet, ") +
                      teamsRoleLabel(_invitation.role));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(margins(space::xs));
    line->setSpacing(space::m);
    auto* avatar = new QLabel(this);
    avatar->setObjectName(QStringLiteral("invitationAvatar"));
    avatar->setFixedSize(32, 32);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setProperty("chip", true);
    setIconPixmap(avatar, Icon::mail, 18);
    line->addWidget(avatar);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::none);
    auto* email = settingsLabel(_invitation.email, this);
    email->setObjectName(QStringLiteral("invitationEmail"));
    texts->addWidget(email);
    texts->addWidget(settingsLabel(QStringLiteral("Emailed. Waiting for them to create an account."), this,
                                   QStringLiteral("muted")));
    line->addLayout(texts, 1);
    auto* trailing = new QHBoxLayout;
    trailing->setSpacing(space::xs + space::xxs);
    auto* invited = new Pill(QStringLiteral("Invited"), this);
    invited->setObjectName(QStringLiteral("invitationStatus"));
    trailing->addWidget(invited);
    auto* role = new Pill(teamsRoleLabel(_invitation.role), this, {}, QStringLiteral("default"));
    role->setObjectName(QStringLiteral("invitationRole"));
    trailing->addWidget(role);
    // The button shows nothing but an icon, so this text serves both as tooltip and as accessible
    // name, and naming the address tells the rows apart.
    const QString tip = QStringLiteral("Withdraw the invitation to ") + _invitation.email;
    _withdraw->setObjectName(QStringLiteral("withdrawInvitationButton"));
    _withdraw->setIcon(tintedIcon(Icon::close, _withdraw));
    _withdraw->setToolButtonStyle(Qt::ToolButtonIconOnly);
    _withdraw->setToolTip(tip);
    _withdraw->setAccessibleName(tip);
    trailing->addWidget(_withdraw);
    line->addLayout(trailing);
    connect(_withdraw, &QToolButton::clicked, this, [this] { startViewTask(this, withdraw()); });
}

// Asks first, then withdraws. The id and the invitation are copied for use after the wait, while
// the organization's name is needed only for the question and is read from the row directly.
QCoro::Task<> PendingInvitationRow::withdraw() {
    QPointer<QWidget> page = teamsGuardContext(this);
    const QString organizationId = _organization.id;
    const PendingInvitation invitation = _invitation;
    auto asking = confirm(page, QStringLiteral("Withdraw"),
                          invitation.email + QStringLiteral(" will no longer be invited to ") + _organization.name +
                              QStringLiteral(" when they create an account. The email already sent cannot be "
                                             "recalled."),
                          QStringLiteral("Withdraw this invitation?"));
    const bool confirmed = co_await asking;
    if (!confirmed || !isStillShown(page))
        co_return;
    AppState* appState = &AppScope::read(page);
    // Both captured values are local copies, so the withdrawal goes through even if this row is
    // removed while it runs.
    auto running = guard(
        page,
        [appState, organizationId, invitation] {
            return appState->part<Invitations>().withdrawInvitation(organizationId, invitation);
        },
        QStringLiteral("Invitation withdrawn"));
    co_await running;
}

} // namespace zelvon
