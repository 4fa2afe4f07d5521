/*
 * Asks the user one question at a time and suspends the asking coroutine until an answer arrives.
 * unlock, choose, confirm and inform each build a prompt, await it in show and narrow the variant
 * answer to their own return type. The answer comes from the window through allow, pick or deny,
 * from the stop signal, from an unlock seen in the application state, or from closing. The open
 * prompt is kept in _current, which show sets and clears, and the first answer to a prompt wins.
 */
#include "core/passkeys/security_key_prompts.h"

#include <QPointer>

#include "core/device/keyring_data.h"

namespace zelvon {

SecurityKeyPrompts::SecurityKeyPrompts(QObject* app, std::function<bool()> isUnlocked,
                                       SecurityKeySecretCheck checkSecret, QObject* parent)
    : QObject(parent)
    , _isUnlocked(std::move(isUnlocked))
    , _checkSecret(std::move(checkSecret)) {
    // The string-based connect is resolved at run time, so app can be any QObject with a changed()
    // signal. Renaming the signal or the slot would not be caught by the compiler.
    if (app)
        connect(app, SIGNAL(changed()), this, SLOT(onAppChanged()));
}

SecurityKeyPrompts::~SecurityKeyPrompts() {
    dispose();
}

void SecurityKeyPrompts::notify() {
    if (!_disposed)
        Q_EMIT changed();
}

void SecurityKeyPrompts::onAppChanged() {
    // An open unlock question is answered as soon as the user has unlocked in the application's lock screen.
    if (_current && _current->kind == SecurityKeyPromptKind::unlock && !_current->answered() && _isUnlocked())
        _current->complete(true);
}

QCoro::Task<SecurityKeyAnswer> SecurityKeyPrompts::show(std::shared_ptr<SecurityKeyPrompt> prompt, Signal stopped) {
    // A question still open is closed before it is replaced; otherwise the coroutine awaiting it
    // would stay suspended with nobody able to reach its prompt.
    if (_current)
        _current->complete(std::monostate{});
    _current = prompt;
    notify();
    // The stop callback holds the prompt weakly, so the signal does not keep an answered prompt
    // alive.
    std::weak_ptr<SecurityKeyPrompt> weak = prompt;
    stopped.onComplete([weak] {
        if (auto open = weak.lock())
            open->complete(std::monostate{});
    });

    // This object may be destroyed while the coroutine is suspended; the QPointer then reads null
    // and the members are left alone.
    QPointer<SecurityKeyPrompts> self(this);
    const OneShot<SecurityKeyAnswer> answer = prompt->answer();
    SecurityKeyAnswer value = co_await answer;
    // A newer question may have taken the slot. If B replaces A, A resumes with an empty answer,
    // finds B in _current and must not clear it.
    if (self && self->_current == prompt) {
        self->_current.reset();
        self->notify();
    }
    co_return value;
}

QCoro::Task<bool> SecurityKeyPrompts::unlock(SecurityKeyAsk ask, Signal stopped) {
    if (_isUnlocked())
        co_return true;
    auto prompt = std::make_shared<SecurityKeyPrompt>(SecurityKeyPromptKind::unlock, std::move(ask));
    auto task = show(prompt, std::move(stopped));
    const SecurityKeyAnswer answer = co_await task;
    // A closed, replaced or stopped question answers monostate, which counts as no. The type is
    // tested first because std::get<bool> would throw on it.
    co_return std::holds_alternative<bool>(answer) && std::get<bool>(answer);
}

QCoro::Task<std::optional<VaultItem>> SecurityKeyPrompts::choose(SecurityKeyAsk ask, std::vector<VaultItem> items,
                                                                 Signal stopped) {
    auto prompt = std::make_shared<SecurityKeyPrompt>(SecurityKeyPromptKind::choose, std::move(ask), std::move(items));
    auto task = show(prompt, std::move(stopped));
    const SecurityKeyAnswer answer = co_await task;
    // deny answers a choose question with false, so a bool ends as no choice, just like monostate.
    if (std::holds_alternative<VaultItem>(answer))
        co_return std::get<VaultItem>(answer);
    co_return std::nullopt;
}

QCoro::Task<bool> SecurityKeyPrompts::confirm(SecurityKeyAsk ask, Signal stopped, bool verifiedJustNow) {
    // The last argument becomes needsPassword: a user verified just now approves without entering
    // the secret again.
    auto prompt = std::make_shared<SecurityKeyPrompt>(SecurityKeyPromptKind::confirm, std::move(ask),
                                                      std::vector<VaultItem>{}, QString(), !verifiedJustNow);
    auto task = show(prompt, std::move(stopped));
    const SecurityKeyAnswer answer = co_await task;
    co_return std::holds_alternative<bool>(answer) && std::get<bool>(answer);
}

QCoro::Task<> SecurityKeyPrompts::inform(SecurityKeyAsk ask, QString message, Signal stopped) {
    auto prompt = std::make_shared<SecurityKeyPrompt>(SecurityKeyPromptKind::inform, std::move(ask),
                                                      std::vector<VaultItem>{}, std::move(message));
    auto task = show(prompt, std::move(stopped));
    co_await task;
}

QCoro::Task<std::optional<QString>> SecurityKeyPrompts::allow(std::shared_ptr<SecurityKeyPrompt> prompt,
                                                              QString secret) {
    // A prompt of another kind or one already answered is left as it is. The empty return means
    // there is no text to show, not that the question was answered yes.
    if (!prompt || prompt->kind != SecurityKeyPromptKind::confirm || prompt->answered())
        co_return std::nullopt;
    if (prompt->needsPassword) {
        if (secret.isEmpty())
            co_return QStringLiteral("Enter your PIN or local password.");
        // A refusal leaves the prompt unanswered, so the user can try again on the same question.
        std::optional<QString> refusal;
        try {
            auto task = _checkSecret(std::move(secret));
            co_await task;
        } catch (const WrongPassword& wrong) {
            refusal = wrong.message();
        } catch (const LockedOut& locked) {
            refusal = locked.message();
        }
        if (refusal)
            co_return refusal;
    }
    // The question may have been closed while the secret was being checked; its first answer then
    // stands and this call has no effect.
    prompt->complete(true);
    co_return std::nullopt;
}

void SecurityKeyPrompts::pick(const std::shared_ptr<SecurityKeyPrompt>& prompt, const VaultItem& item) {
    if (!prompt || prompt->kind != SecurityKeyPromptKind::choose)
        return;
    // Only the id of the passed item counts: the answer is the prompt's own option. An id that is
    // not listed leaves the question open.
    for (const VaultItem& option : prompt->options) {
        if (option.id == item.id) {
            prompt->complete(option);
            return;
        }
    }
}

void SecurityKeyPrompts::deny(const std::shared_ptr<SecurityKeyPrompt>& prompt) {
    if (!prompt)
        return;
    // An inform question gets true and the others false; inform itself discards the value.
    prompt->complete(prompt->kind == SecurityKeyPromptKind::inform);
}

void SecurityKeyPrompts::clear() {
    // _current is not reset here; show does that once its coroutine resumes with the empty answer.
    if (_current)
        _current->complete(std::monostate{});
}

void SecurityKeyPrompts::dispose() {
    // The flag is set before closing, so that the clean-up in show emits no changed() during
    // destruction.
    _disposed = true;
    clear();
}

} // namespace zelvon
