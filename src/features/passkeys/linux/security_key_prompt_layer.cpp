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

#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"

namespace zelvon {

QCoro::Task<> securityKeyCardAllow(QPointer<SecurityKeyCard> card);

namespace {

QPushButton* securityKeyButton(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    // Declining is the quiet choice, drawn flat beside the filled one that goes ahead.
    if (text == QLatin1String("Deny") || text == QLatin1String("Cancel"))
        button->setProperty("flat", true);
    return button;
}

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

SecurityKeyCard::SecurityKeyCard(SecurityKeyPrompts* prompts, std::shared_ptr<SecurityKeyPrompt> prompt,
                                 LocalSecretKind secretKind, Clock& clock, QWidget* parent)
    : QFrame(parent)
    , _prompts(prompts)
    , _prompt(std::move(prompt)) {
    setObjectName(QStringLiteral("securityKeyCard"));
    setAccessibleName(QStringLiteral("Security key request"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setMaximumWidth(400);

    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("securityKeyIcon"));
    const char* symbol = securityKeySymbol(*_prompt);
    icon->setProperty("symbol", QString::fromLatin1(symbol));
    setIconPixmap(icon, securityKeyIcon(symbol), 24);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* title = plainTextLabel(securityKeyCardTitle(*_prompt), this, "securityKeyTitle");
    title->setAccessibleName(title->text());
    header->addWidget(title, 1);
    column->addLayout(header);

    _error = plainTextLabel(QString(), this, "securityKeyError");
    _error->setProperty("state", QStringLiteral("error")); // the theme colours it with its error role
    _error->hide();
    if (!_prompt->needsPassword)
        column->addWidget(_error);

    column->addWidget(plainTextLabel(securityKeyCardExplanation(*_prompt, secretKind), this, "securityKeyExplanation"));

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    switch (_prompt->kind) {
    case SecurityKeyPromptKind::unlock: {
        auto* cancel = securityKeyButton(QStringLiteral("Cancel"), "securityKeyDeny", this);
        connect(cancel, &QPushButton::clicked, this, [this] {
            if (_prompts)
                _prompts->deny(_prompt);
        });
        buttons->addWidget(cancel);
        break;
    }
    case SecurityKeyPromptKind::confirm: {
        if (_prompt->needsPassword) {
            const QString label =
                secretKind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("Local password");
            auto* fieldLabel = plainTextLabel(label, this, "securityKeySecretLabel");
            // A secret field: what is typed never reaches accessibility clients.
            _secret = new SecretField(this);
            _secret->setObjectName(QStringLiteral("securityKeySecret"));
            _secret->setAccessibleName(label);
            fieldLabel->setBuddy(_secret);
            column->addWidget(fieldLabel);
            column->addWidget(_secret);
            column->addWidget(_error);
            connect(_secret, &QLineEdit::returnPressed, this, [this] {
                if (_allow->isEnabled())
                    startAllow();
            });
        }
        auto* deny = securityKeyButton(QStringLiteral("Deny"), "securityKeyDeny", this);
        connect(deny, &QPushButton::clicked, this, [this] {
            if (_prompts)
                _prompts->deny(_prompt);
        });
        _allow = securityKeyButton(securityKeyAllowLabel(_prompt->ask.kind), "securityKeyAllow", this);
        _allow->setDefault(true);
        connect(_allow, &QPushButton::clicked, this, [this] { startAllow(); });
        buttons->addWidget(deny);
        buttons->addWidget(_allow);
        break;
    }
    case SecurityKeyPromptKind::choose: {
        int index = 0;
        for (const VaultItem& option : _prompt->options) {
            const QString optionTitle = securityKeyOptionTitle(option);
            auto* entry = new QPushButton(optionTitle + QStringLiteral("\n") + option.name, this);
            entry->setObjectName(QStringLiteral("securityKeyOption%1").arg(index++));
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
        auto* deny = securityKeyButton(QStringLiteral("Deny"), "securityKeyDeny", this);
        connect(deny, &QPushButton::clicked, this, [this] {
            if (_prompts)
                _prompts->deny(_prompt);
        });
        buttons->addWidget(deny);
        break;
    }
    case SecurityKeyPromptKind::inform: {
        auto* ok = securityKeyButton(QStringLiteral("OK"), "securityKeyDeny", this);
        connect(ok, &QPushButton::clicked, this, [this] {
            if (_prompts)
                _prompts->deny(_prompt); // acknowledges
        });
        buttons->addWidget(ok);
        break;
    }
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
    if (_secret)
        _secret->clear();
}

void SecurityKeyCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (_secret)
        _secret->setFocus();
}

void SecurityKeyCard::updateControls() {
    if (_allow)
        _allow->setEnabled(_armed && !_busy);
    if (_secret)
        _secret->setEnabled(!_busy);
}

void SecurityKeyCard::showError(const std::optional<QString>& error) {
    _error->setText(error.value_or(QString()));
    _error->setVisible(error.has_value());
    if (error) {
        _error->setAccessibleName(*error);
        QAccessibleEvent alert(_error, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

void SecurityKeyCard::startAllow() {
    if (!_armed || _busy)
        return;
    startViewTask(this, securityKeyCardAllow(QPointer<SecurityKeyCard>(this)));
}

QCoro::Task<> securityKeyCardAllow(QPointer<SecurityKeyCard> card) {
    card->_busy = true;
    card->updateControls();
    QString secret = card->_secret ? card->_secret->text() : QString();
    if (card->_secret)
        card->_secret->clear();
    QPointer<SecurityKeyPrompts> prompts = card->_prompts;
    if (!prompts)
        co_return;
    std::optional<QString> refusal;
    try {
        auto task = prompts->allow(card->_prompt, std::move(secret));
        refusal = co_await task;
    } catch (const std::exception& failure) {
        qWarning("Security key: the local secret could not be checked (%s).", failure.what());
        refusal = QStringLiteral("Something went wrong. Please try again.");
    }
    if (!card)
        co_return;
    card->_busy = false;
    card->updateControls();
    card->showError(refusal);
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
