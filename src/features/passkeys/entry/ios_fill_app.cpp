/*
 * Carries one autofill request of the iOS extension from reading it to sending its single answer.
 * The app reads the request from its channel, and choose() hands the frame one maker per stage,
 * which runs only when that screen has to be made. Once the vault is ready, the confirmation
 * screen words its question by the kind of request and turns a tap into a coroutine on the app's
 * IosFill. A result or an ending refusal goes through callbacks to finish(), which sends it over
 * the channel; other failures stay on the screen, where the user can try again.
 */
#include "features/passkeys/entry/ios_fill_app.h"

#include <QPointer>
#include <QVBoxLayout>

#include "widgets/app_scope.h"
#include "widgets/guard.h"

namespace zelvon {

namespace {

using IosAnswer = std::function<QCoro::Task<Json>()>;

// The confirmation of one request, by its kind. A failure shows its sentence and the screen stays, except the
// passkey refusals that end the request ("invalid_state", "not_supported").
class IosFillConfirm final : public EntryConfirm {
public:
    // The request is taken by value, so redraws and a running answer read the screen's own copy.
    // fill is kept as a reference and must outlive the screen.
    IosFillConfirm(AppState& state, IosFillRequest request, IosFill& fill, std::function<void(Json)> onDone,
                   std::function<void(std::string)> onFail, std::function<void()> onCancel)
        : EntryConfirm(state, "iosFillConfirm")
        , _request(std::move(request))
        , _fill(fill)
        , _onDone(std::move(onDone))
        , _onFail(std::move(onFail))
        , _onCancel(std::move(onCancel)) {
        // Has to come last: refresh() reads the members set above, and the base constructor cannot
        // make this call because the override is not in effect there yet.
        refresh();
    }

    // Redraws the whole frame. The cards and the action are gathered in locals and reach the frame
    // only after the switch, so a throw halfway leaves no half-built choice on the screen. State
    // changes can trigger a redraw while an answer is pending, which is why the error and the busy
    // flag are members and are put back on every draw.
    void refresh() override {
        std::vector<ConfirmCard> cards;
        QString actionText;
        IosAnswer action;
        const QString destination = _request.destination();
        const QString rpId = _request.rpId();
        try {
            switch (_request.kind()) {
            case IosFillKind::password:
            case IosFillKind::oneTimeCode: {
                // Precondition: a request of either kind carries a service, which is read here
                // without a check.
                const AutofillService service = *_request.service();
                const VaultItem item = _fill.login(_request.recordId(), service);
                const QString recordId = _request.recordId();
                if (_request.kind() == IosFillKind::password) {
                    frame()->setTitle(QStringLiteral("Fill %1?").arg(item.name));
                    frame()->setBody((item.username.isEmpty()
                                          ? QStringLiteral("The password")
                                          : QStringLiteral("The username %1 and its password").arg(item.username)) +
                                     QStringLiteral(" will be filled on ") + destination +
                                     QStringLiteral(". This is recorded in your access log."));
                    actionText = QStringLiteral("Fill");
                    // The record id and the service are copied because the closure outlives this
                    // draw. The password is asked for only when the closure runs.
                    action = [this, recordId, service] { return _fill.password(recordId, service); };
                } else {
                    frame()->setTitle(QStringLiteral("Fill the code for %1?").arg(item.name));
                    frame()->setBody(QStringLiteral("The current verification code will be filled on ") + destination +
                                     QStringLiteral(". This is recorded in your access log."));
                    actionText = QStringLiteral("Fill code");
                    action = [this, recordId, service] { return _fill.oneTimeCode(recordId, service); };
                }
                break;
            }
            case IosFillKind::list: {
                const bool codes = _request.codesOnly();
                const std::vector<AutofillChoice> choices = _fill.choices(_request.services(), codes);
                if (choices.empty()) {
                    frame()->setTitle(QStringLiteral("Nothing to fill"));
                    frame()->setBody(QStringLiteral("Zelvon has no ") +
                                     (codes ? QStringLiteral("verification codes") : QStringLiteral("logins")) +
                                     QStringLiteral(" for ") + destination + QLatin1Char('.'));
                } else {
                    frame()->setTitle(QStringLiteral("Choose a login"));
                    frame()->setBody(QStringLiteral("Picking one fills it on ") + destination +
                                     QStringLiteral(". This is recorded in your access log."));
                }
                // A tap on a card runs the answer directly, so this kind has no action button,
                // even with a single choice. The codes flag decides whether the tap asks for the
                // login's code or its password.
                for (const AutofillChoice& choice : choices)
                    cards.push_back({choice.name, choice.username, [this, choice, codes] {
                                         run([this, choice, codes] {
                                             return codes ? _fill.oneTimeCode(choice.recordId, choice.service)
                                                          : _fill.password(choice.recordId, choice.service);
                                         });
                                     }});
                break;
            }
            case IosFillKind::get: {
                const std::vector<VaultItem> options = _fill.passkeyOptions(_request);
                // Builds the answer for one record: the id is copied, while the request is read
                // through this when the answer runs.
                const auto answerWith = [this](const QString& recordId) {
                    return [this, recordId] { return _fill.passkeyGet(_request, recordId); };
                };
                if (options.empty()) {
                    frame()->setTitle(QStringLiteral("No passkey"));
                    frame()->setBody(QStringLiteral("Zelvon has no passkey for %1.").arg(rpId));
                } else if (options.size() == 1) {
                    // With a single passkey the action button answers for it and no card is made.
                    // An item named "Mail" without a username reads "Zelvon will sign in as Mail
                    // with your passkey."
                    const VaultItem& item = options.front();
                    frame()->setTitle(QStringLiteral("Sign in to %1?").arg(rpId));
                    frame()->setBody(QStringLiteral("Zelvon will sign in as ") +
                                     (item.username.isEmpty() ? item.name : item.username) +
                                     QStringLiteral(" with your passkey. This is recorded in your access log."));
                    actionText = QStringLiteral("Sign in");
                    action = answerWith(item.id);
                } else {
                    frame()->setTitle(QStringLiteral("Sign in to %1").arg(rpId));
                    frame()->setBody(QStringLiteral("Choose an account. Signing in is recorded in your access log."));
                    // The username is the card's title and the item name its subtitle; without a
                    // username the name appears as both.
                    for (const VaultItem& item : options) {
                        const IosAnswer answer = answerWith(item.id);
                        cards.push_back({item.username.isEmpty() ? item.name : item.username, item.name,
                                         [this, answer] { run(answer); }});
                    }
                }
                break;
            }
            case IosFillKind::create: {
                const QString user = _request.userName();
                frame()->setTitle(QStringLiteral("Save a passkey for %1?").arg(rpId));
                frame()->setBody(
                    (user.isEmpty() ? QStringLiteral("A new passkey") : QStringLiteral("A passkey for ") + user) +
                    QStringLiteral(" will be saved in your personal vault and used to sign in to ") + rpId +
                    QLatin1Char('.'));
                actionText = QStringLiteral("Save passkey");
                // This kind looks nothing up in _fill while drawing; _fill is first used when the
                // button is pressed.
                action = [this] { return _fill.passkeyCreate(_request); };
                break;
            }
            }
        } catch (const PasskeyError& e) {
            // A refusal during the lookups replaces any title and body already set and drops the
            // cards and the action, which leaves only Cancel. The next redraw repeats the lookup,
            // so the question can still appear later.
            frame()->setTitle(QStringLiteral("Cannot fill"));
            frame()->setBody(e.message());
            cards.clear();
            actionText.clear();
            action = {};
        }
        frame()->setError(_error);
        frame()->setCards(cards);
        // The action is empty for card lists, for empty results and after a refusal. The empty
        // text then takes away a button left by an earlier draw.
        if (action)
            frame()->setAction(actionText, [this, action] { run(action); });
        else
            frame()->setAction(QString(), {});
        frame()->setCancel(QStringLiteral("Cancel"), [this] { _onCancel(); });
        frame()->setBusy(_busy);
    }

    // Shared by the cards and the action button; a tap during a running answer is dropped in
    // running().
    void run(IosAnswer answer) { startViewTask(this, running(std::move(answer))); }

private:
    // Runs one answer and reports how it ended. The closure is taken by value so that it lives in
    // the coroutine's frame, since refresh() gives the frame new closures while this one is still
    // in use.
    QCoro::Task<> running(IosAnswer answer) {
        if (_busy)
            co_return;
        _busy = true;
        _error.clear();
        refresh();
        // The screen may be deleted while the answer is awaited. The outcome is therefore kept in
        // locals, which belong to the coroutine, and members are touched again only after the
        // check below.
        QPointer<IosFillConfirm> self(this);
        std::optional<Json> result;
        std::optional<std::string> endingCode;
        QString error;
        try {
            auto answering = answer();
            result = co_await answering;
        } catch (const PasskeyError& e) {
            // These two codes end the request and are passed on as the cancellation code. Any
            // other refusal only shows its message.
            if (e.error() == "invalid_state" || e.error() == "not_supported")
                endingCode = e.error();
            else
                error = e.message();
        } catch (...) {
            error = entryFailureSentence(std::current_exception());
        }
        if (!self)
            co_return;
        if (result) {
            // _busy stays true here and on the ending refusal below, so no second answer can start
            // while the app finishes.
            _onDone(std::move(*result));
            co_return;
        }
        if (endingCode) {
            _onFail(*endingCode);
            co_return;
        }
        // Only a failure that keeps the screen open releases the busy flag; the redraw then shows
        // the sentence and the choices again.
        _busy = false;
        _error = error;
        refresh();
    }

    IosFillRequest _request;
    IosFill& _fill;
    std::function<void(Json)> _onDone;
    std::function<void(std::string)> _onFail;
    std::function<void()> _onCancel;
    bool _busy = false;
    QString _error;
};

} // namespace

IosFillApp::IosFillApp(AppState& state, ChannelMessenger& messenger, PasskeyVault& passkeyVault,
                       AutofillVault& autofillVault, QWidget* parent)
    : EntryAppFrame(state, parent)
    , _channel(messenger)
    , _signer(messenger)
    , _passkeyVault(passkeyVault)
    , _autofillVault(autofillVault) {
    setObjectName(QStringLiteral("iosFillApp"));
    followState();
    // Shows the opening screen first, as _loaded is still false; _load() chooses again once the
    // request has been read.
    choose();
    startViewTask(this, _load());
}

IosFillApp::~IosFillApp() = default;

// The device name is read once, when the object is made, with "iPhone" standing in when there is
// no device. The unlock condition is passed as a function, so it gives the current state at each
// call: the vault must be ready and must have been unlocked in this run.
IosFill& IosFillApp::fill() {
    if (!_fill)
        _fill = std::make_unique<IosFill>(
            state().device ? state().device->name : QStringLiteral("iPhone"), _passkeyVault,
            [this] { return unlockedHere() && state().stage == AppStage::ready; }, _autofillVault, _signer);
    return *_fill;
}

QCoro::Task<> IosFillApp::_load() {
    QPointer<IosFillApp> self(this);
    auto reading = _channel.fillRequest();
    std::optional<IosFillRequest> request = co_await reading;
    if (!self)
        co_return;
    // Both fields are set before choose(), because a loaded state without a request means
    // "expired".
    _request = std::move(request);
    _loaded = true;
    choose();
}

// Runs after state changes as well as from the constructor and _load(), so it only describes the
// screens. The makers capture the app and read _request when they run.
void IosFillApp::choose() {
    AppState& app = state();
    const auto message = &FillMessage::maker;
    const auto cancelled = [this] { startViewTask(this, finish(std::nullopt, "cancelled")); };
    showStageScreen({
        .loaded = _loaded,
        .hasRequest = _request.has_value(),
        .error = {},
        .expired = message(QStringLiteral("This request has expired. Go back and try again."), false, cancelled),
        .confirm =
            [this, &app, cancelled] {
                // _request has a value here, since the frame shows the expired message before it
                // gets this far without one. The screen's three callbacks all lead to finish().
                return static_cast<QWidget*>(new IosFillConfirm(
                    app, *_request, fill(), [this](Json answer) { startViewTask(this, finish(std::move(answer), {})); },
                    [this](std::string code) { startViewTask(this, finish(std::nullopt, std::move(code))); },
                    cancelled));
            },
        .unlock =
            [this, &app, cancelled] {
                const QString destination = _request->destination();
                // A list limited to codes counts as a code request for the explanation but keeps
                // the general title: "Unlock to fill" above "Zelvon will fill a verification code
                // on ...".
                const bool codes = _request->kind() == IosFillKind::oneTimeCode ||
                                   (_request->kind() == IosFillKind::list && _request->codesOnly());
                QString title = QStringLiteral("Unlock to fill");
                QString explanation =
                    codes ? QStringLiteral("Zelvon will fill a verification code on %1.").arg(destination)
                          : QStringLiteral("Zelvon will fill a saved login on %1.").arg(destination);
                if (_request->kind() == IosFillKind::oneTimeCode)
                    title = QStringLiteral("Unlock to fill a code");
                // The passkey kinds replace both the title and the explanation chosen above.
                if (_request->kind() == IosFillKind::get) {
                    title = QStringLiteral("Unlock to sign in");
                    explanation = QStringLiteral("Zelvon will sign you in to %1 with a passkey.").arg(destination);
                }
                if (_request->kind() == IosFillKind::create) {
                    title = QStringLiteral("Unlock to save a passkey");
                    explanation = QStringLiteral("Zelvon will save a new passkey for %1.").arg(destination);
                }
                return static_cast<QWidget*>(new FillUnlock(app, title, explanation, cancelled, true));
            },
        .notSignedIn = message(QStringLiteral("Open Zelvon and sign in on this device first. If you just updated "
                                              "Zelvon, open the app once so AutoFill can use it."),
                               false, cancelled),
    });
}

// An answer takes precedence, and the error code is used only without one. beginFinish() lets just
// the first call through, so a cancel that follows an answer sends nothing.
QCoro::Task<> IosFillApp::finish(std::optional<Json> answer, std::string error) {
    if (!beginFinish())
        co_return;
    if (answer) {
        auto completing = _channel.complete(std::move(*answer));
        co_await completing;
    } else {
        auto cancelling = _channel.cancel(std::move(error));
        co_await cancelling;
    }
}

} // namespace zelvon
