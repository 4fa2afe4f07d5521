// The view of the security-key questions: a layer over the application's content that shows the open question of
// a SecurityKeyPrompts queue as a card at the bottom right.
#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QWidget>

#include "base/clock.h"
#include "core/device/keyring_data.h"
#include "core/passkeys/security_key_prompts.h"
#include "features/passkeys/passkey_prompt_layer.h"

namespace zelvon {

// The card's title for a question.
QString securityKeyCardTitle(const SecurityKeyPrompt& prompt);
// The card's explanation for a question; the unlock text names a PIN when the local secret is one.
QString securityKeyCardExplanation(const SecurityKeyPrompt& prompt, LocalSecretKind secretKind);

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

// Stacks the card of the open question over the child, at the bottom right. Without a prompt queue it is only the
// child.
class SecurityKeyPromptLayer : public PasskeyPromptLayer {
    Q_OBJECT

public:
    // prompts may be null; secretKind names the kind of the local secret (password or PIN).
    SecurityKeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts, std::function<LocalSecretKind()> secretKind,
                           Clock& clock = Clock::defaultClock(), QWidget* parent = nullptr);

    // The card of the open question, or null.
    SecurityKeyCard* card() const { return static_cast<SecurityKeyCard*>(currentCard()); }

protected:
    PasskeyQuestionCard* makeCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                  LocalSecretKind secretKind) override;
    void placeCard(PasskeyQuestionCard* card) override;

private:
    Clock& _clock;
};

} // namespace zelvon
