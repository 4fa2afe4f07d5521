/*
 * Builds the parts of the passkey question cards and keeps the card on screen in step with the
 * prompt queue. Each change of the queue runs the layer's refresh(), which swaps the card when the
 * open question is another one. The card's buttons only report to the queue through deny(), pick()
 * or allow(), and the card goes when the queue's current question changes. Queue and cards are
 * held in guarded pointers, since either may be destroyed while the other still has work pending.
 */
#include "features/passkeys/passkey_prompt_layer.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/theme.h"

namespace zelvon {

QCoro::Task<> passkeyQuestionCardAllow(QPointer<PasskeyQuestionCard> card);

QString securityKeyOptionTitle(const VaultItem& item) {
    if (!item.username.isEmpty())
        return item.username;
    if (item.passkey)
        return item.passkey->userDisplayName;
    return item.name;
}

// For the name "Example" and the id "example.com" this gives "Example (example.com)". The id is
// part of the result in both branches, so a name the site chose for itself does not stand alone.
QString securityKeySite(const SecurityKeyAsk& ask) {
    if (!ask.rpName.isEmpty() && ask.rpName != ask.rpId)
        return ask.rpName + QStringLiteral(" (") + ask.rpId + QStringLiteral(")");
    return ask.rpId;
}

// A confirmation to register at the id "example.com" with the account "ana" and no site name reads
// "Save a passkey for example.com as ana?"; with an empty account the " as ana" part falls away.
QString passkeyQuestionTitle(const SecurityKeyPrompt& prompt) {
    const QString site = securityKeySite(prompt.ask);
    const QString account = prompt.ask.account();
    const QString asAccount = account.isEmpty() ? QString() : QStringLiteral(" as ") + account;
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return QStringLiteral("Unlock Zelvon to continue with ") + site;
    case SecurityKeyPromptKind::confirm:
        if (prompt.ask.kind == SecurityKeyAskKind::register_)
            return QStringLiteral("Save a passkey for ") + site + asAccount + QStringLiteral("?");
        return QStringLiteral("Sign in to ") + site + asAccount + QStringLiteral("?");
    case SecurityKeyPromptKind::choose:
        return QStringLiteral("Which account for ") + site + QStringLiteral("?");
    case SecurityKeyPromptKind::inform:
        return site;
    }
    return site;
}

PasskeyQuestionCard::PasskeyQuestionCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                         const char* logName, QWidget* parent)
    : QFrame(parent)
    , _prompts(prompts)
    , _prompt(std::move(prompt))
    , _logName(logName) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
}

// A card can be closed with a secret still typed in, so the field is emptied here. The field is a
// child widget and still exists while this body runs.
PasskeyQuestionCard::~PasskeyQuestionCard() {
    if (_secret)
        _secret->clear();
}

void PasskeyQuestionCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (_secret)
        _secret->setFocus();
}

QLabel* PasskeyQuestionCard::addHeader(QVBoxLayout* column, Icon symbol, const char* symbolName, const QString& title,
                                       const char* titleName) {
    auto* header = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setObjectName(QString::fromLatin1(symbolName));
    setIconPixmap(icon, symbol, 24);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* titleLabel = plainTextLabel(title, this, titleName);
    titleLabel->setAccessibleName(titleLabel->text());
    header->addWidget(titleLabel, 1);
    column->addLayout(header);
    return icon;
}

QPushButton* PasskeyQuestionCard::makeButton(const QString& text, const char* name) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    // The flat look depends on the exact button text: a label reworded to "Not now", say, would
    // lose it.
    if (text == QLatin1String("Deny") || text == QLatin1String("Cancel"))
        button->setProperty("flat", true);
    return button;
}

QPushButton* PasskeyQuestionCard::makeDenyButton(const QString& text, const char* name) {
    auto* button = makeButton(text, name);
    // The press does not close the card; the layer removes it once the queue reports another
    // current question.
    connect(button, &QPushButton::clicked, this, [this] {
        if (_prompts)
            _prompts->deny(_prompt);
    });
    return button;
}

// The new button starts enabled whatever allowReady() says, so a card that is not ready at first
// has to call updateControls() after this.
QPushButton* PasskeyQuestionCard::makeAllowButton(const QString& text, const char* name) {
    _allow = makeButton(text, name);
    _allow->setDefault(true);
    connect(_allow, &QPushButton::clicked, this, [this] { startAllow(); });
    return _allow;
}

void PasskeyQuestionCard::addSecretField(QVBoxLayout* column, LocalSecretKind secretKind, const char* labelName,
                                         const char* fieldName) {
    const QString label = secretKind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("Local password");
    auto* fieldLabel = plainTextLabel(label, this, labelName);
    // A secret field: what is typed never reaches accessibility clients.
    _secret = new SecretField(this);
    _secret->setObjectName(QString::fromLatin1(fieldName));
    _secret->setAccessibleName(label);
    _secret->setSecretNoun(secretKind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("password"));
    fieldLabel->setBuddy(_secret);
    column->addWidget(fieldLabel);
    column->addWidget(_secret);
    // Return takes the same path as the allow button, so on a card without that button it does
    // nothing.
    connect(_secret, &QLineEdit::returnPressed, this, [this] { startAllow(); });
}

void PasskeyQuestionCard::addAccountChoices(QVBoxLayout* column, const char* namePrefix) {
    int index = 0;
    for (const VaultItem& option : _prompt->options) {
        const QString optionTitle = securityKeyOptionTitle(option);
        auto* entry = new QPushButton(optionTitle + QStringLiteral("\n") + option.name, this);
        // The entries are numbered from 0 in the order of the options: the prefix "entry" gives
        // entry0, entry1 and so on.
        entry->setObjectName(QString::fromLatin1(namePrefix) + QString::number(index++));
        entry->setAccessibleName(optionTitle + QStringLiteral(", ") + option.name);
        // The handler keeps the id rather than a reference to the option and looks the item up
        // again when pressed; if the options no longer hold it, the press does nothing.
        const QString id = option.id;
        connect(entry, &QPushButton::clicked, this, [this, id] {
            if (!_prompts)
                return;
            for (const VaultItem& candidate : _prompt->options) {
                if (candidate.id == id) {
                    _prompts->pick(_prompt, candidate);
                    return;
                }
            }
        });
        column->addWidget(entry);
    }
}

QLabel* PasskeyQuestionCard::makeErrorLabel(const char* name) {
    _error = plainTextLabel(QString(), this, name);
    _error->setProperty("state", QStringLiteral("error")); // the theme colours it with its error role
    _error->hide();
    return _error;
}

// Only the allow button waits for allowReady(), so the secret can already be typed before the
// button works.
void PasskeyQuestionCard::updateControls() {
    if (_allow)
        _allow->setEnabled(allowReady() && !_busy);
    if (_secret)
        _secret->setEnabled(!_busy);
}

// Needs the label from makeErrorLabel(), as _error is used unchecked. No error and an empty text
// both hide the line, and only a visible text is announced.
void PasskeyQuestionCard::showError(const std::optional<QString>& error) {
    const QString text = error.value_or(QString());
    _error->setText(text);
    _error->setAccessibleName(text);
    _error->setVisible(!text.isEmpty());
    if (!text.isEmpty())
        announce(this, text, true);
}

// The checks are repeated here because Return in the secret field does not pass through the button
// and so ignores its disabled state.
void PasskeyQuestionCard::startAllow() {
    if (_busy || !_allow || !allowReady())
        return;
    startViewTask(this, passkeyQuestionCardAllow(QPointer<PasskeyQuestionCard>(this)));
}

// A free function with a guarded pointer, because the card may be deleted while the queue checks
// the secret. The card is used unchecked up to the co_await and must be tested again after it.
QCoro::Task<> passkeyQuestionCardAllow(QPointer<PasskeyQuestionCard> card) {
    card->_busy = true;
    card->updateControls();
    QString secret = card->_secret ? card->_secret->text() : QString();
    // Emptied before the wait, so the widget does not hold the secret during the check; after a
    // refusal it has to be typed again.
    if (card->_secret)
        card->_secret->clear();
    // Both are copied out of the card because the catch block may run after the card is gone. Only
    // the pointer of the log name is copied, so its text must outlive the card, as a string
    // literal does.
    QPointer<SecurityKeyPrompts> prompts = card->_prompts;
    const char* logName = card->_logName;
    if (!prompts)
        co_return;
    std::optional<QString> refusal;
    try {
        auto task = prompts->allow(card->_prompt, std::move(secret));
        refusal = co_await task;
    } catch (const std::exception& failure) {
        qWarning("%s: the local secret could not be checked (%s).", logName, failure.what());
        refusal = QStringLiteral("Something went wrong. Please try again.");
    }
    if (!card)
        co_return;
    card->_busy = false;
    card->updateControls();
    // Without a refusal this clears the error left by an earlier attempt.
    card->showError(refusal);
}

// Takes no queue, because following one may call makeCard() and placeCard(), which are pure
// virtual and cannot be reached until the derived constructor runs.
PasskeyPromptLayer::PasskeyPromptLayer(QWidget* child, std::function<LocalSecretKind()> secretKind, const char* name,
                                       QWidget* parent)
    : QWidget(parent)
    , _grid(new QGridLayout(this))
    , _secretKind(std::move(secretKind)) {
    setObjectName(QString::fromLatin1(name));
    _grid->setContentsMargins(margins(space::none));
    if (child)
        _grid->addWidget(child, 0, 0);
}

void PasskeyPromptLayer::setPrompts(SecurityKeyPrompts* prompts) {
    // Without this, changes of the previous queue would go on refreshing the layer.
    if (_prompts)
        disconnect(_prompts, nullptr, this, nullptr);
    _prompts = prompts;
    if (_prompts)
        connect(_prompts, &SecurityKeyPrompts::changed, this, &PasskeyPromptLayer::refresh);
    refresh();
}

void PasskeyPromptLayer::refresh() {
    const std::shared_ptr<SecurityKeyPrompt> current = _prompts ? _prompts->current() : nullptr;
    // Questions are compared by identity, so a change that leaves the same question open keeps its
    // card, along with the typed text, the error and the busy state.
    if (_card && _card->prompt() == current)
        return;
    if (_card) {
        // Deletion is deferred because refresh() can be running inside a click on this very card.
        // It is hidden at once, and the pointer is cleared by hand since the card exists until the
        // event loop deletes it.
        _card->hide();
        _card->deleteLater();
        _card = nullptr;
    }
    if (!current)
        return;
    // Asked anew for each card, so a change from password to PIN shows with the next question.
    const LocalSecretKind kind = _secretKind ? _secretKind() : LocalSecretKind::password;
    _card = makeCard(_prompts, current, kind);
    placeCard(_card);
    // The child may fill the same area, so the card is raised above it; a widget added to a
    // visible parent also stays hidden until it is shown.
    _card->raise();
    _card->show();
}

} // namespace zelvon
