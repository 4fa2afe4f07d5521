#include "features/passkeys/linux/security_key_prompt_layer.h"
#include "widgets/guard.h"

#include <string_view>

#include <QAccessible>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"

namespace zelvon {

QCoro::Task<> passkeyQuestionCardAllow(QPointer<PasskeyQuestionCard> card);

namespace {

// The symbol before the title, by question; the theme's icon set draws it.
const char* securityKeySymbol(const SecurityKeyPrompt& prompt) {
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

QString securityKeyOptionTitle(const VaultItem& item) {
    if (!item.username.isEmpty())
        return item.username;
    if (item.passkey)
        return item.passkey->userDisplayName;
    return item.name;
}

QString securityKeySite(const SecurityKeyAsk& ask) {
    if (!ask.rpName.isEmpty() && ask.rpName != ask.rpId)
        return ask.rpName + QStringLiteral(" (") + ask.rpId + QStringLiteral(")");
    return ask.rpId;
}

QString securityKeyCardTitle(const SecurityKeyPrompt& prompt) {
    const QString site = securityKeySite(prompt.ask);
    const QString account = prompt.ask.account();
    const QString asAccount = account.isEmpty() ? QString() : QStringLiteral(" as ") + account;
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return QStringLiteral("Unlock Zelvon to continue with ") + site;
    case SecurityKeyPromptKind::confirm:
        switch (prompt.ask.kind) {
        case SecurityKeyAskKind::register_:
            return QStringLiteral("Save a passkey for ") + site + asAccount + QStringLiteral("?");
        case SecurityKeyAskKind::signIn:
            return QStringLiteral("Sign in to ") + site + asAccount + QStringLiteral("?");
        case SecurityKeyAskKind::select:
            return QStringLiteral("Use Zelvon as the security key?");
        }
        break;
    case SecurityKeyPromptKind::choose:
        return QStringLiteral("Which account for ") + site + QStringLiteral("?");
    case SecurityKeyPromptKind::inform:
        return prompt.message;
    }
    return site;
}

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

PasskeyQuestionCard::PasskeyQuestionCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                         const char* logName, QWidget* parent)
    : QFrame(parent)
    , _prompts(prompts)
    , _prompt(std::move(prompt))
    , _logName(logName) {
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
}

PasskeyQuestionCard::~PasskeyQuestionCard() {
    if (_secret)
        _secret->clear();
}

void PasskeyQuestionCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (_secret)
        _secret->setFocus();
}

QPushButton* PasskeyQuestionCard::makeButton(const QString& text, const char* name) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    if (text == QLatin1String("Deny") || text == QLatin1String("Cancel"))
        button->setProperty("flat", true);
    return button;
}

QPushButton* PasskeyQuestionCard::makeDenyButton(const QString& text, const char* name) {
    auto* button = makeButton(text, name);
    connect(button, &QPushButton::clicked, this, [this] {
        if (_prompts)
            _prompts->deny(_prompt);
    });
    return button;
}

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
    connect(_secret, &QLineEdit::returnPressed, this, [this] { startAllow(); });
}

void PasskeyQuestionCard::addAccountChoices(QVBoxLayout* column, const char* namePrefix) {
    int index = 0;
    for (const VaultItem& option : _prompt->options) {
        const QString optionTitle = securityKeyOptionTitle(option);
        auto* entry = new QPushButton(optionTitle + QStringLiteral("\n") + option.name, this);
        entry->setObjectName(QString::fromLatin1(namePrefix) + QString::number(index++));
        entry->setAccessibleName(optionTitle + QStringLiteral(", ") + option.name);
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

void PasskeyQuestionCard::updateControls() {
    if (_allow)
        _allow->setEnabled(allowReady() && !_busy);
    if (_secret)
        _secret->setEnabled(!_busy);
}

void PasskeyQuestionCard::showError(const std::optional<QString>& error) {
    const QString text = error.value_or(QString());
    _error->setText(text);
    _error->setAccessibleName(text);
    _error->setVisible(!text.isEmpty());
    if (!text.isEmpty())
        announce(this, text, true);
}

void PasskeyQuestionCard::startAllow() {
    if (_busy || !_allow || !allowReady())
        return;
    startViewTask(this, passkeyQuestionCardAllow(QPointer<PasskeyQuestionCard>(this)));
}

QCoro::Task<> passkeyQuestionCardAllow(QPointer<PasskeyQuestionCard> card) {
    card->_busy = true;
    card->updateControls();
    QString secret = card->_secret ? card->_secret->text() : QString();
    if (card->_secret)
        card->_secret->clear();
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
    card->showError(refusal);
}

SecurityKeyCard::SecurityKeyCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                 LocalSecretKind secretKind, Clock& clock, QWidget* parent)
    : PasskeyQuestionCard(prompts, std::move(prompt), "Security key", parent) {
    setObjectName(QStringLiteral("securityKeyCard"));
    setAccessibleName(QStringLiteral("Security key request"));
    setMaximumWidth(400);
    const SecurityKeyPrompt& question = *this->prompt();

    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("securityKeyIcon"));
    const char* symbol = securityKeySymbol(question);
    icon->setProperty("symbol", QString::fromLatin1(symbol));
    setIconPixmap(icon, securityKeyIcon(symbol), 24);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* title = plainTextLabel(securityKeyCardTitle(question), this, "securityKeyTitle");
    title->setAccessibleName(title->text());
    header->addWidget(title, 1);
    column->addLayout(header);

    QLabel* error = makeErrorLabel("securityKeyError");
    if (!question.needsPassword)
        column->addWidget(error);

    column->addWidget(plainTextLabel(securityKeyCardExplanation(question, secretKind), this, "securityKeyExplanation"));

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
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

    _armTimer = clock.schedule(std::chrono::duration_cast<Microseconds>(armDelay), [this] {
        _armed = true;
        updateControls();
    });
    updateControls();
}

SecurityKeyCard::~SecurityKeyCard() {
    _armTimer.cancel();
}

SecurityKeyPromptLayer::SecurityKeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts,
                                               std::function<LocalSecretKind()> secretKind, Clock& clock,
                                               QWidget* parent)
    : QWidget(parent)
    , _secretKind(std::move(secretKind))
    , _clock(clock) {
    setObjectName(QStringLiteral("securityKeyPromptLayer"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    if (child)
        grid->addWidget(child, 0, 0);
    setPrompts(prompts);
}

void SecurityKeyPromptLayer::setPrompts(SecurityKeyPrompts* prompts) {
    if (_prompts)
        disconnect(_prompts, nullptr, this, nullptr);
    _prompts = prompts;
    if (_prompts)
        connect(_prompts, &SecurityKeyPrompts::changed, this, &SecurityKeyPromptLayer::refresh);
    refresh();
}

void SecurityKeyPromptLayer::refresh() {
    const std::shared_ptr<SecurityKeyPrompt> current = _prompts ? _prompts->current() : nullptr;
    if (_card && _card->prompt() == current)
        return;
    if (_card) {
        _card->hide();
        _card->deleteLater();
        _card = nullptr;
    }
    if (!current)
        return;
    // A fresh card per question: fresh field, error and arming.
    const LocalSecretKind kind = _secretKind ? _secretKind() : LocalSecretKind::password;
    _card = new SecurityKeyCard(_prompts, current, kind, _clock, this);
    static_cast<QGridLayout*>(layout())->addWidget(_card, 0, 0, Qt::AlignBottom | Qt::AlignRight);
    _card->raise();
    _card->show();
}

} // namespace zelvon
