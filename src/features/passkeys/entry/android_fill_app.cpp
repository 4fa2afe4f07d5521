/*
 * Answers one request to fill a saved login into another app or site. The request is read once
 * over the channel, and the screen is chosen again when it has arrived. The confirmation checks
 * the item against the requesting party, fetches the login when the user agrees and hands it back.
 * Filling, cancelling, the message screens and closing the window all end in finish(), which sends
 * either the login or a reason. The coroutines that use their widget after waiting first check
 * that it still exists.
 */
#include "features/passkeys/entry/android_fill_app.h"

#include <QCloseEvent>
#include <QPointer>
#include <QVBoxLayout>

#include "widgets/app_scope.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"

namespace zelvon {

namespace {

// The confirmation of one fill: checked again from the vault on every change of the state.
class AndroidFillConfirm final : public EntryConfirm {
public:
    AndroidFillConfirm(AppState& state, AndroidFillRequest request, AndroidFill& fill,
                       std::function<void(FilledLogin)> onDone, std::function<void()> onCancel)
        : EntryConfirm(state, "androidFillConfirm")
        , _request(std::move(request))
        , _fill(fill)
        , _onDone(std::move(onDone))
        , _onCancel(std::move(onCancel)) {
        // Runs last, when the members that refresh() reads are set. The class is final, so the
        // virtual call reaches the version below.
        refresh();
    }

    // Rebuilds the whole frame from a new check. When the check throws a PasskeyError, its message
    // replaces the question and the fill action gets no callback, so only cancelling is left.
    void refresh() override {
        bool passes = false;
        try {
            const VaultItem item = _fill.check(_request.recordId, _request.party);
            passes = true;
            frame()->setTitle(QStringLiteral("Fill %1?").arg(item.name));
            frame()->setBody((item.username.isEmpty()
                                  ? QStringLiteral("The password")
                                  : QStringLiteral("The username %1 and its password").arg(item.username)) +
                             QStringLiteral(" will be filled into ") + _request.party.destination() +
                             QStringLiteral(". This is recorded in your access log."));
        } catch (const PasskeyError& e) {
            frame()->setTitle(QStringLiteral("Cannot fill"));
            frame()->setBody(e.message());
        }
        // The error of the last attempt survives further refreshes until go() clears it.
        frame()->setError(_error);
        if (passes)
            frame()->setAction(QStringLiteral("Fill"), [this] { startViewTask(this, go()); });
        else
            frame()->setAction(QString(), {});
        frame()->setCancel(QStringLiteral("Cancel"), [this] { _onCancel(); });
        frame()->setBusy(_busy);
    }

    // Fetches the login and passes it on, or shows why that failed and allows another try.
    QCoro::Task<> go() {
        if (_busy)
            co_return;
        // Set before the first wait, so a second press while the login is being fetched returns at
        // once.
        _busy = true;
        _error.clear();
        refresh();
        // The screen can be destroyed during the wait, for instance when another one replaces it.
        // After the wait no member may be used until this pointer has been checked.
        QPointer<AndroidFillConfirm> self(this);
        std::optional<FilledLogin> filled;
        QString error;
        try {
            auto filling = _fill.password(_request.recordId, _request.party);
            filled = co_await filling;
        } catch (...) {
            // The exception is turned into text here because it is the current one only inside the
            // handler.
            error = entryFailureSentence(std::current_exception());
        }
        if (!self)
            co_return;
        if (filled) {
            // _busy stays true after success, so the same confirmation cannot start a second fill.
            _onDone(std::move(*filled));
            co_return;
        }
        _busy = false;
        _error = error;
        refresh();
    }

private:
    AndroidFillRequest _request;
    AndroidFill& _fill;
    std::function<void(FilledLogin)> _onDone;
    std::function<void()> _onCancel;
    bool _busy = false;
    QString _error;
};

} // namespace

// The fill gets its proof of presence from unlockedHere(), asked when the callback runs, not now.
// choose() runs once before the request is read, so a screen is chosen while _load() waits.
AndroidFillApp::AndroidFillApp(AppState& state, ChannelMessenger& messenger, AutofillVault& vault, QWidget* parent)
    : EntryAppFrame(state, parent)
    , _channel(messenger)
    , _vault(vault)
    , _fill(vault, [this](QString) { return presenceAnswer(unlockedHere()); }) {
    setObjectName(QStringLiteral("androidFillApp"));
    followState();
    choose();
    startViewTask(this, _load());
}

AndroidFillApp::~AndroidFillApp() = default;

QCoro::Task<> AndroidFillApp::_load() {
    QPointer<AndroidFillApp> self(this);
    auto reading = _channel.fillRequest();
    std::optional<AndroidFillRequest> request = co_await reading;
    if (!self)
        co_return;
    // _loaded is set even when no request came back, so choose() can tell an empty answer from one
    // still awaited.
    _request = std::move(request);
    _loaded = true;
    choose();
}

// Hands over the state and a way to build each screen. The confirm and unlock builders dereference
// _request, so they may run only when there is one.
void AndroidFillApp::choose() {
    AppState& app = state();
    const auto message = &FillMessage::maker;
    // Makes a callback that ends the request with a fixed sentence. It keeps just the pointer, so
    // the sentence must be a string literal.
    const auto finishWith = [this](const char* sentence) {
        return [this, sentence] { startViewTask(this, finish(QString::fromUtf8(sentence), std::nullopt)); };
    };
    showStageScreen({
        .loaded = _loaded,
        .hasRequest = _request.has_value(),
        .error = {},
        .expired = message(QStringLiteral("This fill request has expired. Go back and pick the login again."), false,
                           finishWith("Expired.")),
        .confirm =
            [this, &app, finishWith] {
                return static_cast<QWidget*>(new AndroidFillConfirm(
                    app, *_request, _fill,
                    [this](FilledLogin filled) { startViewTask(this, finish(QString(), std::move(filled))); },
                    finishWith("Cancelled.")));
            },
        .unlock =
            [this, &app, finishWith] {
                const QString explanation =
                    QStringLiteral("Zelvon will fill a saved login into %1.").arg(_request->party.destination());
                return static_cast<QWidget*>(
                    androidUnlockScreen(app, explanation, finishWith("Cancelled."), QStringLiteral("Unlock to fill")));
            },
        .notSignedIn = message(QStringLiteral("Open Zelvon and sign in on this device first."), false,
                               finishWith("Not signed in.")),
    });
}

// Sends one of two answers: the login if there is a result, in which case the error text is
// ignored, or a cancellation with that text. Nothing is sent when beginFinish() refuses.
QCoro::Task<> AndroidFillApp::finish(QString error, std::optional<FilledLogin> result) {
    if (!beginFinish())
        co_return;
    if (result) {
        auto completing = _channel.complete(result->user, result->password);
        co_await completing;
    } else {
        auto cancelling = _channel.cancel(std::move(error));
        co_await cancelling;
    }
}

void AndroidFillApp::closeEvent(QCloseEvent* event) {
    // Closing the window counts as cancelling, and the answer is started before the base class
    // handles the event.
    startViewTask(this, finish(QStringLiteral("Cancelled."), std::nullopt));
    EntryAppFrame::closeEvent(event);
}

} // namespace zelvon
