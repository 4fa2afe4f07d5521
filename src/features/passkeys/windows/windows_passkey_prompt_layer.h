// The view of the Windows plug-in's questions: a layer over the application's content that shows the open question
// of the plug-in's SecurityKeyPrompts queue as a card at the top centre.
#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QWidget>

#include "core/device/keyring_data.h"
#include "core/passkeys/security_key_prompts.h"
#include "features/passkeys/passkey_prompt_layer.h"

namespace zelvon {

// The card's title for a plug-in question.
QString windowsPasskeyPromptTitle(const SecurityKeyPrompt& prompt);
// The card's text for a plug-in question; the unlock text names a PIN when the local secret is one.
QString windowsPasskeyPromptText(const SecurityKeyPrompt& prompt, LocalSecretKind secretKind);

// The card of one plug-in question.
class WindowsPasskeyPromptCard : public PasskeyQuestionCard {
    Q_OBJECT

public:
    static constexpr int maximumCardWidth = 440;

    WindowsPasskeyPromptCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                             LocalSecretKind secretKind, QWidget* parent = nullptr);
};

// Stacks the card of the plug-in's open question over the child, padded 16 from the top. Without a prompt queue it
// is only the child.
class WindowsPasskeyPromptLayer : public PasskeyPromptLayer {
    Q_OBJECT

public:
    static constexpr int padding = 16;

    // prompts may be null; secretKind names the kind of the local secret (password or PIN).
    WindowsPasskeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts, std::function<LocalSecretKind()> secretKind,
                              QWidget* parent = nullptr);

    // The card of the open question, or null.
    WindowsPasskeyPromptCard* card() const { return static_cast<WindowsPasskeyPromptCard*>(currentCard()); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    PasskeyQuestionCard* makeCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                  LocalSecretKind secretKind) override;
    void placeCard(PasskeyQuestionCard* card) override;
};

} // namespace zelvon
