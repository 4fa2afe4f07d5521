// The queue of questions that a request to the security key asks inside the application window: unlock the vault,
// approve, pick an account, or read a message. It holds one open question at a time and turns the user's answer
// into what the authenticator awaits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/passkeys/ctap2.h"
#include "core/passkeys/one_shot.h"
#include "core/records/vault_item.h"

namespace zelvon {

enum class SecurityKeyPromptKind { unlock, confirm, choose, inform };

// The answer of a question: nothing (closed), a yes or no, or a picked item.
using SecurityKeyAnswer = std::variant<std::monostate, bool, VaultItem>;

// One question.
class SecurityKeyPrompt {
public:
    SecurityKeyPrompt(SecurityKeyPromptKind kind, SecurityKeyAsk ask, std::vector<VaultItem> options = {},
                      QString message = {}, bool needsPassword = false)
        : kind(kind)
        , ask(std::move(ask))
        , options(std::move(options))
        , message(std::move(message))
        , needsPassword(needsPassword) {}

    const SecurityKeyPromptKind kind;
    const SecurityKeyAsk ask;
    // The items to pick from; empty unless choose.
    const std::vector<VaultItem> options;
    // Empty unless inform.
    const QString message;
    // Only a confirm question asks for the local password or PIN.
    const bool needsPassword;

    bool answered() const { return _answer.isCompleted(); }
    // Sets the answer the first time; later calls are ignored.
    void complete(SecurityKeyAnswer value) { _answer.complete(std::move(value)); }
    const OneShot<SecurityKeyAnswer>& answer() const { return _answer; }

private:
    OneShot<SecurityKeyAnswer> _answer;
};

// Checks a local password or PIN: completes when right, fails with WrongPassword or LockedOut otherwise.
using SecurityKeySecretCheck = std::function<QCoro::Task<>(QString secret)>;

class SecurityKeyPrompts : public QObject, public SecurityKeyUser {
    Q_OBJECT

public:
    // app: the application state, whose changed() signal is watched while an unlock question is open.
    // isUnlocked: the stage is ready and the vault has loaded.
    SecurityKeyPrompts(QObject* app, std::function<bool()> isUnlocked, SecurityKeySecretCheck checkSecret,
                       QObject* parent = nullptr);
    ~SecurityKeyPrompts() override;

    // The open question, or null.
    std::shared_ptr<SecurityKeyPrompt> current() const { return _current; }

    QCoro::Task<bool> unlock(SecurityKeyAsk ask, Signal stopped) override;
    QCoro::Task<std::optional<VaultItem>> choose(SecurityKeyAsk ask, std::vector<VaultItem> items,
                                                 Signal stopped) override;
    QCoro::Task<bool> confirm(SecurityKeyAsk ask, Signal stopped, bool verifiedJustNow) override;
    QCoro::Task<> inform(SecurityKeyAsk ask, QString message, Signal stopped) override;

    // For an open confirm question: none when allowed (the question is answered yes), else the text to show
    // ("Enter your PIN or local password.", "That password is not correct." or the lock-out text). Other failures
    // of the secret check are raised.
    QCoro::Task<std::optional<QString>> allow(std::shared_ptr<SecurityKeyPrompt> prompt, QString secret);
    // Answers a choose question with the item when it is one of its options.
    void pick(const std::shared_ptr<SecurityKeyPrompt>& prompt, const VaultItem& item);
    // Acknowledges an inform question; declines every other kind.
    void deny(const std::shared_ptr<SecurityKeyPrompt>& prompt);
    // Closes the open question, which answers its fallback.
    void clear();
    // No more notifications; the open question closes.
    void dispose();

Q_SIGNALS:
    // The open question changed.
    void changed();

private Q_SLOTS:
    void onAppChanged();

private:
    QCoro::Task<SecurityKeyAnswer> show(std::shared_ptr<SecurityKeyPrompt> prompt, Signal stopped);
    void notify();

    std::function<bool()> _isUnlocked;
    SecurityKeySecretCheck _checkSecret;
    std::shared_ptr<SecurityKeyPrompt> _current;
    bool _disposed = false;
};

} // namespace zelvon
