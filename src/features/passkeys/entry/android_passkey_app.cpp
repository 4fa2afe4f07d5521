/*
 * Carries one passkey request from reading to its single answer. The constructor wires up the
 * authenticator and the flow, then starts _load, which stores a prepared request or an error and
 * calls choose again. choose turns that stored result and the app stage into one screen. The
 * confirm widget at the top does the registration or sign-in and reports through three callbacks,
 * which all end in finish, as do the Close and Cancel buttons of the other screens and closing the
 * window. Only the first call of finish gets through.
 */
#include "features/passkeys/entry/android_passkey_app.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "widgets/app_scope.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The confirmation of one prepared request: save a passkey (with a vault choice when there are several) or sign in
// with the first usable passkey. After a failed attempt only "Close" is left, which reports the failure.
class AndroidPasskeyConfirm final : public EntryConfirm {
public:
    AndroidPasskeyConfirm(AppState& state, PreparedPasskeyRequest prepared, AndroidPasskeys& flow, PasskeyVault& vault,
                          std::function<void(std::string)> onDone, std::function<void(std::string, QString)> onFail,
                          std::function<void()> onCancel)
        : EntryConfirm(state, "androidPasskeyConfirm")
        , _state(state)
        , _prepared(std::move(prepared))
        , _flow(flow)
        , _vault(vault)
        , _onDone(std::move(onDone))
        , _onFail(std::move(onFail))
        , _onCancel(std::move(onCancel)) {
        // Preselects the vault for a new passkey: the personal vault when the keyring data names
        // one, else the first usable vault. With usable vaults A and B and no personal one, this
        // gives A. With none at all, _vaultId stays empty and is passed on like that.
        if (_prepared.request.create) {
            if (_state.keyringData && _state.keyringData->personalVaultId)
                _vaultId = _state.keyringData->personalVaultId;
            else if (const auto usable = _state.part<ItemQueries>().usableVaults(); !usable.empty())
                _vaultId = usable.front().id;
        }
        refresh();
    }

    // Rebuilds all texts and buttons from _prepared, _failure and _busy. It runs from the
    // constructor, on state changes and twice within a failed attempt, so it must give the same
    // result however often it is called.
    void refresh() override {
        const QString rpId = _prepared.rpId;
        const QString destination = _prepared.destination();
        bool canGoOn = !_failure.has_value();
        if (_prepared.request.create) {
            // Relies on createOptions being set whenever request.create is true.
            const WebAuthnCreateOptions& options = *_prepared.createOptions;
            const QString name = !options.userName.isEmpty() ? options.userName : options.userDisplayName;
            frame()->setTitle(QStringLiteral("Save a passkey for %1?").arg(rpId));
            frame()->setBody(
                (name.isEmpty() ? QStringLiteral("A new passkey") : QStringLiteral("A passkey for ") + name) +
                QStringLiteral(" will be saved in Zelvon for ") + destination +
                QStringLiteral(". Nobody can see or copy it; you sign in with it from any of your "
                               "devices."));
            refreshVaultChoice();
        } else {
            // Looked up again on each refresh, so a vault change while the page is open can turn
            // "Sign in" into "No passkey" or back.
            const std::vector<VaultItem> candidates =
                AndroidPasskeys::candidates(_prepared, [this](const QString& id) { return _vault.passkeysFor(id); });
            if (candidates.empty()) {
                frame()->setTitle(QStringLiteral("No passkey"));
                frame()->setBody(QStringLiteral("Zelvon has no passkey for %1 that this request can use.").arg(rpId));
                canGoOn = false;
            } else {
                const VaultItem& first = candidates.front();
                QString user = first.username;
                if (user.isEmpty() && first.passkey)
                    user = first.passkey->userDisplayName;
                frame()->setTitle(QStringLiteral("Sign in to %1?").arg(rpId));
                frame()->setBody(QStringLiteral("Zelvon will sign in") +
                                 (user.isEmpty() ? QString() : QStringLiteral(" as ") + user) +
                                 QStringLiteral(" with the passkey \"") + first.name + QStringLiteral("\", for ") +
                                 destination + QStringLiteral(". This is recorded in your access log."));
            }
        }
        frame()->setError(_failure ? _failure->second : QString());
        if (canGoOn) {
            frame()->setAction(_prepared.request.create ? QStringLiteral("Save passkey") : QStringLiteral("Sign in"),
                               [this] { startViewTask(this, go()); });
            frame()->setCancel(QStringLiteral("Cancel"), [this] { _onCancel(); });
        } else {
            // The failure is kept until the user presses Close, so the sentence can be read before
            // the answer goes out. Without a failure the only way here is an empty candidate list,
            // which is reported as "no_credential".
            frame()->setAction(QStringLiteral("Close"), [this] {
                if (_failure)
                    _onFail(_failure->first, _failure->second);
                else
                    _onFail("no_credential", QStringLiteral("No passkey for this request."));
            });
            // An empty text hides the cancel button, leaving Close as the only way on.
            frame()->setCancel(QString(), {});
        }
        frame()->setBusy(_busy);
    }

    QCoro::Task<> go() {
        if (_busy)
            co_return;
        // Set before the first wait, so a second press returns at the check above. The refresh
        // then disables the buttons and the vault choice.
        _busy = true;
        _failure.reset();
        refresh();
        // The page can be replaced and deleted during the wait, for example when the app stage
        // changes. The handlers below therefore write only to locals, and members are touched
        // again only after the check of self.
        QPointer<AndroidPasskeyConfirm> self(this);
        std::optional<std::string> json;
        std::optional<std::pair<std::string, QString>> failure;
        try {
            if (_prepared.request.create) {
                auto registering = _flow.registerPasskey(_prepared, _vaultId);
                json = co_await registering;
            } else {
                auto signing = _flow.signIn(_prepared);
                json = co_await signing;
            }
        } catch (const PasskeyError& e) {
            failure = std::make_pair(AndroidPasskeyError::of(e.error()), e.message());
        } catch (const ApprovalRequired&) {
            // Gets its own handler because the user can do something about it; in the general one
            // below it would have the same code but only the sentence of describeError.
            failure = std::make_pair(std::string("not_allowed"),
                                     QStringLiteral("This passkey needs approval. Open Zelvon to ask for access, then "
                                                    "sign in again."));
        } catch (...) {
            failure = std::make_pair(std::string("not_allowed"), describeError(std::current_exception()));
        }
        if (!self)
            co_return;
        // _busy stays true after success, so the page cannot start a second attempt while the
        // answer is being sent.
        if (json) {
            _onDone(*json);
            co_return;
        }
        _busy = false;
        _failure = failure;
        refresh();
    }

private:
    // Shows the picker only when there is something to pick. With no or one usable vault the row
    // is removed and the preselected _vaultId stands.
    void refreshVaultChoice() {
        const std::vector<Vault> usable = _state.part<ItemQueries>().usableVaults();
        if (usable.size() < 2) {
            frame()->setExtra(nullptr);
            _choice = nullptr;
            return;
        }
        if (!_choice) {
            auto* row = new QWidget;
            auto* rowLayout = new QVBoxLayout(row);
            rowLayout->setContentsMargins(margins(space::none));
            auto* label = new QLabel(QStringLiteral("Save in"), row);
            _choice = new QComboBox(row);
            _choice->setObjectName(QStringLiteral("androidPasskeyVault"));
            _choice->setAccessibleName(QStringLiteral("Save in"));
            label->setBuddy(_choice);
            rowLayout->addWidget(label);
            rowLayout->addWidget(_choice);
            // The activated signal comes from a choice by the user and not from clear or
            // setCurrentIndex, so refilling the list below leaves _vaultId alone.
            connect(_choice, &QComboBox::activated, this,
                    [this](int index) { _vaultId = _choice->itemData(index).toString(); });
            frame()->setExtra(row);
        }
        // The box is kept and only its entries are replaced, so it follows vault changes. With
        // vaults A, B, C and _vaultId B, adding B makes the count 2, so index 1 is selected again.
        _choice->clear();
        for (const Vault& vault : usable) {
            _choice->addItem(_state.part<ItemQueries>().vaultLabel(vault.id), vault.id);
            if (_vaultId == vault.id)
                _choice->setCurrentIndex(_choice->count() - 1);
        }
        // setBusy covers the busy time by disabling the whole row; after a failure the frame is no
        // longer busy, so the box must be disabled here.
        _choice->setEnabled(!_busy && !_failure);
    }

    AppState& _state;
    PreparedPasskeyRequest _prepared;
    // Owned by the app, whose members are destroyed before its child widgets, so a destructor of
    // this page must not use it.
    AndroidPasskeys& _flow;
    PasskeyVault& _vault;
    std::function<void(std::string)> _onDone;
    std::function<void(std::string, QString)> _onFail;
    std::function<void()> _onCancel;
    // The row around it belongs to the frame; the pointer turns null when the row is deleted.
    QPointer<QComboBox> _choice;
    bool _busy = false;
    std::optional<QString> _vaultId;
    // The code for the platform and the sentence for the user. While it is set, the page offers
    // only Close.
    std::optional<std::pair<std::string, QString>> _failure;
};

} // namespace

AndroidPasskeyApp::AndroidPasskeyApp(AppState& state, ChannelMessenger& messenger, PasskeyVault& vault, QWidget* parent)
    : EntryAppFrame(state, parent)
    , _channel(messenger)
    , _vault(vault) {
    setObjectName(QStringLiteral("androidPasskeyApp"));
    // The picker callback answers with no item. Presence is asked at the moment of use: the
    // callback calls unlockedHere then, not now.
    _authenticator = std::make_unique<PasskeyAuthenticator>(
        [](std::vector<VaultItem>) -> QCoro::Task<std::optional<VaultItem>> { co_return std::nullopt; },
        state.device ? state.device->name : QStringLiteral("Android"), _signer, _vault,
        [this](QString) { return presenceAnswer(unlockedHere()); }, state.clock());
    // Refers to the authenticator, so it is built after it and, being declared later, is destroyed
    // before it.
    _flow = std::make_unique<AndroidPasskeys>(*_authenticator,
                                              [this](QString rpId) { return _channel.verifyApp(std::move(rpId)); });
    // Comes after the flow exists, because state changes call choose from here on. The direct
    // choose shows the opening page, as _loaded is still false.
    followState();
    choose();
    startViewTask(this, _load());
}

AndroidPasskeyApp::~AndroidPasskeyApp() = default;

// Ends in one of three states: a prepared request, an error, or neither. Neither means the channel
// had no request, and choose then shows the expired page.
QCoro::Task<> AndroidPasskeyApp::_load() {
    QPointer<AndroidPasskeyApp> self(this);
    auto reading = _channel.request();
    std::optional<AndroidPasskeyRequest> request = co_await reading;
    if (!self)
        co_return;
    std::optional<PreparedPasskeyRequest> prepared;
    std::optional<PasskeyError> error;
    if (request) {
        try {
            auto preparing = _flow->prepare(std::move(*request));
            prepared = co_await preparing;
        } catch (const PasskeyError& e) {
            error = e;
        }
    }
    if (!self)
        co_return;
    // All results are stored before choose runs, since it picks the screen from them.
    _prepared = std::move(prepared);
    _error = std::move(error);
    _loaded = true;
    choose();
}

// Passes makers, not widgets. It runs on every state change, and showScreen calls a maker only
// when another screen is due.
void AndroidPasskeyApp::choose() {
    AppState& app = state();
    const auto message = &FillMessage::maker;
    std::function<QWidget*()> error;
    if (_error) {
        const PasskeyError failure = *_error;
        error = message(failure.message(), false, [this, failure] {
            startViewTask(this, finish(AndroidPasskeyError::of(failure.error()), std::nullopt, failure.message()));
        });
    }
    showStageScreen({
        .loaded = _loaded,
        .hasRequest = _prepared.has_value(),
        .error = error,
        .expired =
            message(QStringLiteral("This request has expired. Go back and try again."), false, [this] { _cancel(); }),
        .confirm =
            [this, &app] {
                // Dereferencing _prepared is allowed here and in the unlock maker, because
                // showStageScreen gets to them only when hasRequest was true.
                return static_cast<QWidget*>(new AndroidPasskeyConfirm(
                    app, *_prepared, *_flow, _vault,
                    [this](std::string json) { startViewTask(this, finish({}, std::move(json), std::nullopt)); },
                    [this](std::string code, QString sentence) {
                        startViewTask(this, finish(std::move(code), std::nullopt, std::move(sentence)));
                    },
                    [this] { _cancel(); }));
            },
        .unlock =
            [this, &app] {
                const bool create = _prepared->request.create;
                const QString rpId = _prepared->rpId;
                const QString destination = _prepared->destination();
                return static_cast<QWidget*>(androidUnlockScreen(
                    app,
                    create ? QStringLiteral("Zelvon will save a new passkey for %1, asked for by %2.")
                                 .arg(rpId, destination)
                           : QStringLiteral("Zelvon will sign in to %1 with a passkey, for %2.").arg(rpId, destination),
                    [this] { _cancel(); },
                    create ? QStringLiteral("Unlock to save a passkey") : QStringLiteral("Unlock to sign in")));
            },
        .notSignedIn = message(
            QStringLiteral("Open Zelvon and sign in on this device first."), false,
            [this] { startViewTask(this, finish("not_allowed", std::nullopt, QStringLiteral("Not signed in."))); }),
    });
}

// The response JSON decides: when it is present, error and message are ignored, which is why the
// success callback passes an empty code. beginFinish comes before any wait, so closing the window
// after Cancel sends nothing more.
QCoro::Task<> AndroidPasskeyApp::finish(std::string error, std::optional<std::string> json,
                                        std::optional<QString> message) {
    if (!beginFinish())
        co_return;
    if (json) {
        auto completing = _channel.complete(std::move(*json));
        co_await completing;
    } else {
        auto failing = _channel.fail(std::move(error), std::move(message));
        co_await failing;
    }
}

void AndroidPasskeyApp::_cancel() {
    startViewTask(this, finish("cancel", std::nullopt, std::nullopt));
}

void AndroidPasskeyApp::closeEvent(QCloseEvent* event) {
    _cancel();
    EntryAppFrame::closeEvent(event);
}

} // namespace zelvon
