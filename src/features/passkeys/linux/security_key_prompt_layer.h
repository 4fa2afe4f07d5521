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

#include "base/clock.h"
#include "core/device/keyring_data.h"
#include "features/passkeys/linux/security_key_prompts.h"

class QLabel;
class QPushButton;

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

// The card of one question. Its allow button works only 1.2 seconds after the card appeared.
class SecurityKeyCard : public QFrame {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds armDelay{1200};

    SecurityKeyCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt, LocalSecretKind secretKind,
                    Clock& clock, QWidget* parent = nullptr);
    ~SecurityKeyCard() override;

    const std::shared_ptr<SecurityKeyPrompt>& prompt() const { return _prompt; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend QCoro::Task<> securityKeyCardAllow(QPointer<SecurityKeyCard> card);

    void updateControls();
    void showError(const std::optional<QString>& error);
    void startAllow();

    QPointer<SecurityKeyPrompts> _prompts;
    std::shared_ptr<SecurityKeyPrompt> _prompt;
    QLabel* _error = nullptr;
    SecretField* _secret = nullptr;
    QPushButton* _allow = nullptr;
    bool _armed = false;
    bool _busy = false;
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
