// The view of the security-key questions: a layer over the application's content that shows the open question of
// a SecurityKeyPrompts queue as a card at the bottom right.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include "base/clock.h"
#include "core/device/keyring_data.h"
#include "core/passkeys/security_key_prompts.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class SecretField;

// The relying party as the card names it: "name (id)" when the name is set and differs from the id, else the id.
QString securityKeySite(const SecurityKeyAsk& ask);
// The title of an account to pick: the user name, else the passkey's display name, else the item's name.
QString securityKeyOptionTitle(const VaultItem& item);
// The card's title for a question.
QString securityKeyCardTitle(const SecurityKeyPrompt& prompt);
// The card's explanation for a question; the unlock text names a PIN when the local secret is one.
QString securityKeyCardExplanation(const SecurityKeyPrompt& prompt, LocalSecretKind secretKind);

// What every passkey question card shares: the question and its queue, the local secret field, the error line, the
// deny and allow buttons, and the allow step (busy while the queue checks the secret, the refusal shown after it).
class PasskeyQuestionCard : public QFrame {
    Q_OBJECT

public:
    ~PasskeyQuestionCard() override;

    const std::shared_ptr<SecurityKeyPrompt>& prompt() const { return _prompt; }

protected:
    // logName names the card in the warning logged when the secret cannot be checked.
    PasskeyQuestionCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt, const char* logName,
                        QWidget* parent);

    void showEvent(QShowEvent* event) override;

    // A button of the card; the quiet choices (Deny, Cancel) are drawn flat beside the filled one that goes ahead.
    QPushButton* makeButton(const QString& text, const char* name);
    // A button that declines (or acknowledges) the question.
    QPushButton* makeDenyButton(const QString& text, const char* name);
    // The default button that allows the question; Return in the secret field presses it too.
    QPushButton* makeAllowButton(const QString& text, const char* name);
    // The label and the field for the local secret (password or PIN), added to the column.
    void addSecretField(QVBoxLayout* column, LocalSecretKind secretKind, const char* labelName, const char* fieldName);
    // One button per account to pick, added to the column: its title and the item's name; a press picks it.
    void addAccountChoices(QVBoxLayout* column, const char* namePrefix);
    // The hidden error line, coloured by the theme's error role; the caller places it.
    QLabel* makeErrorLabel(const char* name);

    // Whether the allow button may work yet (apart from being busy).
    virtual bool allowReady() const { return true; }
    void updateControls();

private:
    friend QCoro::Task<> passkeyQuestionCardAllow(QPointer<PasskeyQuestionCard> card);

    void showError(const std::optional<QString>& error);
    void startAllow();

    QPointer<SecurityKeyPrompts> _prompts;
    std::shared_ptr<SecurityKeyPrompt> _prompt;
    const char* _logName;
    QLabel* _error = nullptr;
    SecretField* _secret = nullptr;
    QPushButton* _allow = nullptr;
    bool _busy = false;
};

// The card of one question. Its allow button works only 1.2 seconds after the card appeared.
class SecurityKeyCard : public PasskeyQuestionCard {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds armDelay{1200};

    SecurityKeyCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt, LocalSecretKind secretKind,
                    Clock& clock, QWidget* parent = nullptr);
    ~SecurityKeyCard() override;

protected:
    bool allowReady() const override { return _armed; }

private:
    bool _armed = false;
    TimerHandle _armTimer;
};

// Stacks the card of the open question over the child. Without a prompt queue it is only the child.
class SecurityKeyPromptLayer : public QWidget {
    Q_OBJECT

public:
    // prompts may be null; secretKind names the kind of the local secret (password or PIN).
    SecurityKeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts, std::function<LocalSecretKind()> secretKind,
                           Clock& clock = Clock::defaultClock(), QWidget* parent = nullptr);

    // The card of the open question, or null.
    SecurityKeyCard* card() const { return _card; }
    SecurityKeyPrompts* prompts() const { return _prompts; }
    // Follows another queue (or none).
    void setPrompts(SecurityKeyPrompts* prompts);

private:
    void refresh();

    QPointer<SecurityKeyPrompts> _prompts;
    std::function<LocalSecretKind()> _secretKind;
    Clock& _clock;
    QPointer<SecurityKeyCard> _card;
};

} // namespace zelvon
