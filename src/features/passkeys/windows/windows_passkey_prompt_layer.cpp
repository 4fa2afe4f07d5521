#include "features/passkeys/windows/windows_passkey_prompt_layer.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/icons.h"
#include "widgets/page_parts.h"

namespace zelvon {

namespace {

QString accountSuffix(const SecurityKeyAsk& ask) {
    const QString account = ask.account();
    return account.isEmpty() ? QString() : QStringLiteral(" as ") + account;
}

} // namespace

QString windowsPasskeyPromptTitle(const SecurityKeyPrompt& prompt) {
    const QString site = securityKeySite(prompt.ask);
    switch (prompt.kind) {
    case SecurityKeyPromptKind::unlock:
        return QStringLiteral("Unlock Zelvon to continue with ") + site;
    case SecurityKeyPromptKind::confirm:
        if (prompt.ask.kind == SecurityKeyAskKind::register_)
            return QStringLiteral("Save a passkey for ") + site + accountSuffix(prompt.ask) + QStringLiteral("?");
        return QStringLiteral("Sign in to ") + site + accountSuffix(prompt.ask) + QStringLiteral("?");
    case SecurityKeyPromptKind::choose:
        return QStringLiteral("Which account for ") + site + QStringLiteral("?");
    case SecurityKeyPromptKind::inform:
        return site;
    }
    return site;
}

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
    const SecurityKeyPrompt& question = *this->prompt();

    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("windowsPasskeyPromptIcon"));
    setIconPixmap(icon, Icon::key, 24);
    header->addWidget(icon, 0, Qt::AlignTop);
    auto* title = plainTextLabel(windowsPasskeyPromptTitle(question), this, "windowsPasskeyPromptTitle");
    title->setAccessibleName(title->text());
    header->addWidget(title, 1);
    column->addLayout(header);

    column->addWidget(plainTextLabel(windowsPasskeyPromptText(question, secretKind), this, "windowsPasskeyPromptText"));

    QLabel* error = makeErrorLabel("windowsPasskeyPromptError");

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    switch (question.kind) {
    case SecurityKeyPromptKind::unlock:
        buttons->addWidget(makeDenyButton(QStringLiteral("Cancel"), "windowsPasskeyPromptDeny"));
        break;
    case SecurityKeyPromptKind::confirm:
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
    updateControls();
}

WindowsPasskeyPromptLayer::WindowsPasskeyPromptLayer(QWidget* child, SecurityKeyPrompts* prompts,
                                                     std::function<LocalSecretKind()> secretKind, QWidget* parent)
    : QWidget(parent)
    , _secretKind(std::move(secretKind)) {
    setObjectName(QStringLiteral("windowsPasskeyPromptLayer"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    if (child)
        grid->addWidget(child, 0, 0);
    setPrompts(prompts);
}

void WindowsPasskeyPromptLayer::setPrompts(SecurityKeyPrompts* prompts) {
    if (_prompts)
        disconnect(_prompts, nullptr, this, nullptr);
    _prompts = prompts;
    if (_prompts)
        connect(_prompts, &SecurityKeyPrompts::changed, this, &WindowsPasskeyPromptLayer::refresh);
    refresh();
}

void WindowsPasskeyPromptLayer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCard();
}

void WindowsPasskeyPromptLayer::refresh() {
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
    // A fresh card per question: fresh field, error and busy flag.
    const LocalSecretKind kind = _secretKind ? _secretKind() : LocalSecretKind::password;
    _card = new WindowsPasskeyPromptCard(_prompts, current, kind, this);
    placeCard();
    _card->raise();
    _card->show();
}

// The card floats over the child, outside the layout: at the top centre, padded on every side.
void WindowsPasskeyPromptLayer::placeCard() {
    if (!_card)
        return;
    const int available = std::max(0, width() - 2 * padding);
    const int cardWidth = std::min(WindowsPasskeyPromptCard::maximumCardWidth, available);
    const int wanted = _card->hasHeightForWidth() ? _card->heightForWidth(cardWidth) : _card->sizeHint().height();
    const int cardHeight = std::min(wanted, std::max(0, height() - 2 * padding));
    _card->setGeometry((width() - cardWidth) / 2, padding, cardWidth, cardHeight);
}

} // namespace zelvon
