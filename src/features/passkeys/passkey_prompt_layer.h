// What the passkey question layers share: a layer over the application's content that shows the open question of a
// SecurityKeyPrompts queue as a card, and the parts every such card is built from. The security key's layer and the
// Windows plug-in's differ only in their card and in where it stands.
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
#include "core/passkeys/security_key_prompts.h"
#include "widgets/icons.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class SecretField;

// The relying party as the card names it: "name (id)" when the name is set and differs from the id, else the id.
QString securityKeySite(const SecurityKeyAsk& ask);
// The title of an account to pick: the user name, else the passkey's display name, else the item's name.
QString securityKeyOptionTitle(const VaultItem& item);
// The card's title as both kinds of card word it: unlock to continue with the site, save a passkey or sign in there
// (as the account when the ask names one; a confirmation that saves nothing reads as a sign-in), pick an account,
// or, for a notice, the site.
QString passkeyQuestionTitle(const SecurityKeyPrompt& prompt);

// What every passkey question card shares: the question and its queue, the header, the local secret field, the
// error line, the deny and allow buttons, and the allow step (busy while the queue checks the secret, the refusal
// shown after it).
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

    // The header row, added to the column: the question's symbol (24 pixels, at the top) and its title beside it.
    // Answers the symbol's label.
    QLabel* addHeader(QVBoxLayout* column, Icon symbol, const char* symbolName, const QString& title,
                      const char* titleName);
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

// Stacks the card of the open question over the child, a fresh card per question (fresh field, error, busy flag and
// arming). Without a prompt queue it is only the child. A side makes its card and places it; its constructor ends
// by calling setPrompts, which may make the first card.
class PasskeyPromptLayer : public QWidget {
    Q_OBJECT

public:
    SecurityKeyPrompts* prompts() const { return _prompts; }
    // Follows another queue (or none).
    void setPrompts(SecurityKeyPrompts* prompts);

protected:
    // secretKind names the kind of the local secret (password or PIN); without it the secret is a password.
    PasskeyPromptLayer(QWidget* child, std::function<LocalSecretKind()> secretKind, const char* name, QWidget* parent);

    // The card of the open question, or null.
    PasskeyQuestionCard* currentCard() const { return _card; }
    // The grid that holds the child in its one cell.
    QGridLayout* grid() const { return _grid; }

    // A new card for the question, a child of this layer.
    virtual PasskeyQuestionCard* makeCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                          LocalSecretKind secretKind) = 0;
    // Puts a new card in its place over the child.
    virtual void placeCard(PasskeyQuestionCard* card) = 0;

private:
    void refresh();

    QGridLayout* _grid;
    QPointer<SecurityKeyPrompts> _prompts;
    std::function<LocalSecretKind()> _secretKind;
    QPointer<PasskeyQuestionCard> _card;
};

} // namespace zelvon
