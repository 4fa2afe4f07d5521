/*
 * Draws the questions Zelvon asks when it acts as a security key, and places them in the bottom
 * right corner over the wrapped widget. The layer makes a card for a prompt, and the card picks
 * its symbol, title, explanation and buttons from the prompt's kind and, for a confirmation, from
 * what is being asked. Button and label building comes from the shared passkey card base. Each
 * card also starts a timer that arms it after a delay.
 */
#include "features/passkeys/linux/security_key_prompt_layer.h"

#include <string_view>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/icons.h"
#include "widgets/page_parts.h"

namespace zelvon {

namespace {

// The symbol before the title, by question; the theme's icon set draws it.
const char* securityKeySymbol(const SecurityKeyPrompt& prompt) {
    // Only a confirmation looks at ask.kind: choosing a security key gives "usb", while
    // registering and signing in give "key".
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return "lock";
    case SecurityKeyPromptKind::confirm:
        return prompt.ask.kind == SecurityKeyAskKind::select ? "usb" : "key";
    case SecurityKeyPromptKind::choose:
        return "accounts";
    case SecurityKeyPromptKind::inform:
        return "key_off";
    }
    return "key";
}

// Must know each name that securityKeySymbol() returns, as an unlisted one falls through to the
// plain key. The string_view makes the comparisons go by text rather than by pointer.
Icon securityKeyIcon(const char* symbol) {
    const std::string_view name(symbol);
    if (name == "lock")
        return Icon::lock;
    if (name == "usb")
        return Icon::securityKey;
    if (name == "accounts")
        return Icon::people;
    if (name == "key_off")
        return Icon::keyOff;
    return Icon::key;
}

// Names the action on the button, so the user sees what allowing does. The return after the switch
// is reached only by a value outside the listed kinds.
QString securityKeyAllowLabel(SecurityKeyAskKind kind) {
    switch (kind) {
    case SecurityKeyAskKind::register_:
        return QStringLiteral("Save passkey");
    case SecurityKeyAskKind::signIn:
        return QStringLiteral("Sign in");
    case SecurityKeyAskKind::select:
        return QStringLiteral("Use Zelvon");
    }
    return QStringLiteral("Sign in");
}

} // namespace

// An inform prompt has no question, so its message serves as the title. Selecting a key gets its
// own wording, and the remaining prompts use the shared passkey titles.
QString securityKeyCardTitle(const SecurityKeyPrompt& prompt) {
    if (prompt.kind == SecurityKeyPromptKind::inform)
        return prompt.message;
    if (prompt.kind == SecurityKeyPromptKind::confirm && prompt.ask.kind == SecurityKeyAskKind::select)
        return QStringLiteral("Use Zelvon as the security key?");
    return passkeyQuestionTitle(prompt);
}

// Only the unlock sentence mentions the local password, so it alone depends on secretKind. The
// site is named when registering or signing in, but not when selecting a key, where nothing is
// signed.
QString securityKeyCardExplanation(const SecurityKeyPrompt& prompt, LocalSecretKind secretKind) {
    const QString& rpId = prompt.ask.rpId;
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return forSecret(QStringLiteral("A browser or program asked Zelvon, acting as a security key. Unlock with "
                                        "your local password; Zelvon asks again before anything is signed."),
                         secretKind);
    case SecurityKeyPromptKind::confirm:
        switch (prompt.ask.kind) {
        case SecurityKeyAskKind::register_:
            return QStringLiteral("Asked through the security key. Your browser checked that the page belongs to ") +
                   rpId +
                   QStringLiteral(". The passkey is saved in your personal vault. Only allow it if you are signing "
                                  "up there right now.");
        case SecurityKeyAskKind::signIn:
            return QStringLiteral("Asked through the security key. Your browser checked that the page belongs to ") +
                   rpId +
                   QStringLiteral(". Each sign-in is logged. Only allow it if you are signing in there right now.");
        case SecurityKeyAskKind::select:
            return QStringLiteral("Your browser asks which security key to use. Nothing is signed.");
        }
        break;
    case SecurityKeyPromptKind::choose:
        return QStringLiteral("Asked through the security key. Pick one; Zelvon then asks you to confirm.");
    case SecurityKeyPromptKind::inform:
        return QStringLiteral("Asked through the security key.");
    }
    return {};
}

SecurityKeyCard::SecurityKeyCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                 LocalSecretKind secretKind, Clock& clock, QWidget* parent)
    : PasskeyQuestionCard(prompts, std::move(prompt), "Security key", parent) {
    setObjectName(QStringLiteral("securityKeyCard"));
    setAccessibleName(QStringLiteral("Security key request"));
    setMaximumWidth(400);
    // Read back through the base because the prompt parameter, which hides the method of the same
    // name, was moved from above and is now empty.
    const SecurityKeyPrompt& question = *this->prompt();

    auto* column = new QVBoxLayout(this);
    const char* symbol = securityKeySymbol(question);
    QLabel* icon = addHeader(column, securityKeyIcon(symbol), "securityKeyIcon", securityKeyCardTitle(question),
                             "securityKeyTitle");
    // Keeps the symbol's name on the label as a property, next to the drawn icon.
    icon->setProperty("symbol", QString::fromLatin1(symbol));

    QLabel* error = makeErrorLabel("securityKeyError");
    // Without a password the error sits above the explanation. A confirmation that needs one adds
    // the label below the secret field instead, close to what has to be corrected.
    if (!question.needsPassword)
        column->addWidget(error);

    column->addWidget(plainTextLabel(securityKeyCardExplanation(question, secretKind), this, "securityKeyExplanation"));

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    // The fields and choices go into the column here, before the button row is added, so they
    // stand above the buttons. Only a confirmation has an allow button: unlock can just be
    // cancelled, and choose offers the accounts themselves.
    switch (question.kind) {
    case SecurityKeyPromptKind::unlock:
        buttons->addWidget(makeDenyButton(QStringLiteral("Cancel"), "securityKeyDeny"));
        break;
    case SecurityKeyPromptKind::confirm:
        if (question.needsPassword) {
            addSecretField(column, secretKind, "securityKeySecretLabel", "securityKeySecret");
            column->addWidget(error);
        }
        buttons->addWidget(makeDenyButton(QStringLiteral("Deny"), "securityKeyDeny"));
        buttons->addWidget(makeAllowButton(securityKeyAllowLabel(question.ask.kind), "securityKeyAllow"));
        break;
    case SecurityKeyPromptKind::choose:
        addAccountChoices(column, "securityKeyOption");
        buttons->addWidget(makeDenyButton(QStringLiteral("Deny"), "securityKeyDeny"));
        break;
    case SecurityKeyPromptKind::inform:
        buttons->addWidget(makeDenyButton(QStringLiteral("OK"), "securityKeyDeny")); // acknowledges
        break;
    }
    column->addLayout(buttons);

    // The card counts as armed only once armDelay has passed, and the controls are then updated
    // again. The callback uses this, so the timer must not outlive the card.
    _armTimer = clock.schedule(std::chrono::duration_cast<Microseconds>(armDelay), [this] {
        _armed = true;
        updateControls();
    });
    // Brings the controls in line with the state before arming, without waiting for the timer.
    updateControls();
}

SecurityKeyCard::~SecurityKeyCard() {
    // Stops a callback that is still pending from reaching the destroyed card.
    _armTimer.cancel();
}

SecurityKeyPromptLayer::SecurityKeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts,
                                               std::function<LocalSecretKind()> secretKind, Clock& clock,
                                               QWidget* parent)
    : PasskeyPromptLayer(child, std::move(secretKind), "securityKeyPromptLayer", parent)
    , _clock(clock) {
    // Called here rather than in the base constructor, because only now is _clock set and do
    // virtual calls reach this class's makeCard() and placeCard().
    setPrompts(prompts);
}

PasskeyQuestionCard* SecurityKeyPromptLayer::makeCard(SecurityKeyPrompts* prompts,
                                                      std::shared_ptr<SecurityKeyPrompt> prompt,
                                                      LocalSecretKind secretKind) {
    // The layer becomes the card's Qt parent and so deletes it at the latest with itself. The card
    // shares ownership of the prompt.
    return new SecurityKeyCard(prompts, std::move(prompt), secretKind, _clock, this);
}

void SecurityKeyPromptLayer::placeCard(PasskeyQuestionCard* card) {
    // The alignment keeps the card at its own size in the corner instead of stretching it over the
    // cell.
    grid()->addWidget(card, 0, 0, Qt::AlignBottom | Qt::AlignRight);
}

} // namespace zelvon
