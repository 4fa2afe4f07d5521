// The view of the Windows plug-in's questions: a layer over the application's content that shows the open question
// of the plug-in's SecurityKeyPrompts queue as a card at the top centre.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include "core/device/keyring_data.h"
#include "features/passkeys/linux/security_key_prompt_layer.h"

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
class WindowsPasskeyPromptLayer : public QWidget {
    Q_OBJECT

public:
    static constexpr int padding = 16;

    // prompts may be null; secretKind names the kind of the local secret (password or PIN).
    WindowsPasskeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts, std::function<LocalSecretKind()> secretKind,
                              QWidget* parent = nullptr);

    // The card of the open question, or null.
    WindowsPasskeyPromptCard* card() const { return _card; }
    SecurityKeyPrompts* prompts() const { return _prompts; }
    // Follows another queue (or none).
    void setPrompts(SecurityKeyPrompts* prompts);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void placeCard();

    QPointer<SecurityKeyPrompts> _prompts;
    std::function<LocalSecretKind()> _secretKind;
    QPointer<WindowsPasskeyPromptCard> _card;
};

} // namespace zelvon
