/*
 * Puts the plug-in's open question in front of the user as a card over the application's content.
 * The layer gets its prompts through the base class, which asks makeCard for a card and placeCard
 * for its position; the layer places the card again whenever its own size changes. Each card picks
 * its text, fields and buttons once, in its constructor, from the kind of question. Answers go
 * through controls that the base card creates.
 */
#include "features/passkeys/windows/windows_passkey_prompt_layer.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/icons.h"
#include "widgets/page_parts.h"

namespace zelvon {

QString windowsPasskeyPromptTitle(const SecurityKeyPrompt& prompt) {
    return passkeyQuestionTitle(prompt);
}

// The kind of secret only changes the unlock sentence. An inform question brings its own finished
// message, which is passed on unchanged.
QString windowsPasskeyPromptText(const SecurityKeyPrompt& prompt, LocalSecretKind secretKind) {
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return forSecret(QStringLiteral("Windows asked Zelvon for a passkey. Unlock with your local password; Windows "
                                        "Hello confirms before anything is signed."),
                         secretKind);
    case SecurityKeyPromptKind::confirm:
        return QStringLiteral("Windows Hello is not available, so Zelvon asks for your local password. Windows checked "
                              "that the page belongs to ") +
               prompt.ask.rpId + QStringLiteral(".");
    case SecurityKeyPromptKind::choose:
        return QStringLiteral("Windows asked Zelvon for a passkey. Pick an account; Windows Hello then confirms.");
    case SecurityKeyPromptKind::inform:
        return prompt.message;
    }
    return {};
}

WindowsPasskeyPromptCard::WindowsPasskeyPromptCard(SecurityKeyPrompts* prompts,
                                                   std::shared_ptr<SecurityKeyPrompt> prompt,
                                                   LocalSecretKind secretKind, QWidget* parent)
    : PasskeyQuestionCard(prompts, std::move(prompt), "Windows passkeys", parent) {
    setObjectName(QStringLiteral("windowsPasskeyPromptCard"));
    setAccessibleName(QStringLiteral("Passkey request"));
    setMaximumWidth(maximumCardWidth);
    // The constructor's parameter has been moved into the base class and is null by now. It also
    // hides the method of the same name, hence the explicit this.
    const SecurityKeyPrompt& question = *this->prompt();

    auto* column = new QVBoxLayout(this);
    addHeader(column, Icon::key, "windowsPasskeyPromptIcon", windowsPasskeyPromptTitle(question),
              "windowsPasskeyPromptTitle");

    column->addWidget(plainTextLabel(windowsPasskeyPromptText(question, secretKind), this, "windowsPasskeyPromptText"));

    // Made early but added to the column only after the switch, so that it appears below any
    // secret field or account list and above the buttons.
    QLabel* error = makeErrorLabel("windowsPasskeyPromptError");

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    switch (question.kind) {
    case SecurityKeyPromptKind::unlock:
        // This card has no secret field and no allow button: the user can only cancel here, and
        // unlocking happens elsewhere.
        buttons->addWidget(makeDenyButton(QStringLiteral("Cancel"), "windowsPasskeyPromptDeny"));
        break;
    case SecurityKeyPromptKind::confirm:
        // A confirmation can come without a password request; the card then shows just the two
        // buttons.
        if (question.needsPassword)
            addSecretField(column, secretKind, "windowsPasskeyPromptSecretLabel", "windowsPasskeyPromptSecret");
        buttons->addWidget(makeDenyButton(QStringLiteral("Deny"), "windowsPasskeyPromptDeny"));
        buttons->addWidget(makeAllowButton(question.ask.kind == SecurityKeyAskKind::register_
                                               ? QStringLiteral("Save passkey")
                                               : QStringLiteral("Sign in"),
                                           "windowsPasskeyPromptAllow"));
        break;
    case SecurityKeyPromptKind::choose:
        addAccountChoices(column, "windowsPasskeyPromptAccount");
        buttons->addWidget(makeDenyButton(QStringLiteral("Cancel"), "windowsPasskeyPromptDeny"));
        break;
    case SecurityKeyPromptKind::inform:
        buttons->addWidget(makeDenyButton(QStringLiteral("OK"), "windowsPasskeyPromptDeny")); // acknowledges
        break;
    }
    column->addWidget(error);
    column->addLayout(buttons);
    // Runs last, once every control this kind of question needs has been created.
    updateControls();
}

WindowsPasskeyPromptLayer::WindowsPasskeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts,
                                                     std::function<LocalSecretKind()> secretKind, QWidget* parent)
    : PasskeyPromptLayer(child, std::move(secretKind), "windowsPasskeyPromptLayer", parent) {
    // Called here and not left to the base constructor, because during base construction virtual
    // calls would not reach this class's makeCard and placeCard.
    setPrompts(prompts);
}

void WindowsPasskeyPromptLayer::resizeEvent(QResizeEvent* event) {
    PasskeyPromptLayer::resizeEvent(event);
    // No layout manages the card, so nothing else moves it when the layer is resized. The base
    // class handles the event first.
    if (WindowsPasskeyPromptCard* open = card())
        placeCard(open);
}

PasskeyQuestionCard* WindowsPasskeyPromptLayer::makeCard(SecurityKeyPrompts* prompts,
                                                         std::shared_ptr<SecurityKeyPrompt> prompt,
                                                         LocalSecretKind secretKind) {
    // The static_cast in card() relies on this: every card made here must be a
    // WindowsPasskeyPromptCard.
    return new WindowsPasskeyPromptCard(prompts, std::move(prompt), secretKind, this);
}

// The card floats over the child, outside the layout: at the top centre, padded on every side.
void WindowsPasskeyPromptLayer::placeCard(PasskeyQuestionCard* card) {
    // A layer 800 wide leaves 768, so the card takes its maximum of 440 and starts at x = 180. A
    // layer 300 wide leaves 268, and the card starts at x = 16. The lower bound of zero keeps a
    // tiny layer from giving a negative size.
    const int available = std::max(0, width() - 2 * padding);
    const int cardWidth = std::min(WindowsPasskeyPromptCard::maximumCardWidth, available);
    // Wrapped text grows taller as the card gets narrower, so the height is asked for at the
    // chosen width. It is then capped: a layer 200 high allows at most 168.
    const int wanted = card->hasHeightForWidth() ? card->heightForWidth(cardWidth) : card->sizeHint().height();
    const int cardHeight = std::min(wanted, std::max(0, height() - 2 * padding));
    card->setGeometry((width() - cardWidth) / 2, padding, cardWidth, cardHeight);
}

} // namespace zelvon
