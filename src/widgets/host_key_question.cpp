/*
 * Builds the trust question for a server's host key into a card that the caller owns. Whether a
 * previously trusted key is given decides the whole form: symbol, colours, wording, the extra
 * block with the old key and the look of the trust button. The function keeps nothing and decides
 * nothing; the click of a button calls answer with the choice.
 */
#include "widgets/host_key_question.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/accessibility.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"

namespace zelvon {

void addHostKeyQuestion(QWidget* card, QVBoxLayout* layout, const HostKeyFacts& facts,
                        std::function<void(bool trust)> answer, const QColor& warning, const QColor& fingerprint) {
    const bool changed = facts.previouslyTrusted.has_value();
    auto* symbol = new QLabel(card);
    symbol->setObjectName(QStringLiteral("hostKeySymbol"));
    // A default QColor is invalid, which is how a caller leaves the choice to the card's palette.
    const QColor colour = changed ? (warning.isValid() ? warning : card->palette().color(QPalette::BrightText))
                                  : (fingerprint.isValid() ? fingerprint : card->palette().color(QPalette::Highlight));
    symbol->setPixmap(symbolIcon(changed ? Symbol::warning : Symbol::fingerprint, card, colour).pixmap(32, 32));
    layout->addWidget(symbol);
    auto* heading =
        new Heading(changed ? QStringLiteral("Host key has changed") : QStringLiteral("Verify this server"), card);
    heading->setObjectName(QStringLiteral("hostKeyHeading"));
    // The heading's own text is passed on as the region's message, so what is announced and what
    // is shown stay the same.
    layout->addWidget(new LiveRegion(heading, heading->text(), changed, card));
    layout->addWidget(plainTextLabel(
        changed ? facts.host + QStringLiteral(" is presenting a different key than the one you trusted. If the server "
                                              "was not rebuilt, someone may be intercepting the connection.")
                : QStringLiteral("First connection to ") + facts.host +
                      QStringLiteral(". Compare this fingerprint with one from a source you trust before continuing."),
        card, "hostKeyMessage"));
    QLabel* print = plainTextLabel(facts.keyType + QLatin1Char('\n') + facts.fingerprint, card, "hostKeyFingerprint");
    print->setFont(monospaceFont(10));
    print->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The fingerprint is spelled out for screen readers, so that it can be compared character by
    // character.
    print->setAccessibleName(facts.keyType + QStringLiteral(" fingerprint ") + spellOut(facts.fingerprint));
    layout->addWidget(print);
    // previouslyTrusted may be dereferenced only in this branch, where it is known to be set.
    if (changed) {
        QLabel* label = plainTextLabel(QStringLiteral("Previously trusted"), card);
        label->setProperty("textStyle", QStringLiteral("muted"));
        layout->addWidget(label);
        QLabel* previous = plainTextLabel(*facts.previouslyTrusted, card, "hostKeyPrevious");
        previous->setFont(monospaceFont(10));
        previous->setProperty("textStyle", QStringLiteral("muted"));
        previous->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        previous->setAccessibleName(QStringLiteral("Previously trusted ") + *facts.previouslyTrusted);
        layout->addWidget(previous);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), card);
    cancel->setObjectName(QStringLiteral("hostKeyCancel"));
    cancel->setProperty("flat", true);
    // Each button holds its own copy of answer, so the caller's function may go out of scope. It
    // must not be empty, since calling an empty std::function throws. The card is the context, so
    // the connection ends with it. A click neither closes the card nor disables the buttons; that
    // is left to answer.
    QObject::connect(cancel, &QPushButton::clicked, card, [answer] { answer(false); });
    buttons->addWidget(cancel);
    auto* trust =
        new QPushButton(changed ? QStringLiteral("Trust new key") : QStringLiteral("Trust and connect"), card);
    trust->setObjectName(QStringLiteral("hostKeyTrust"));
    // False on a first connection, so only the acceptance of a changed key is marked as
    // destructive.
    trust->setProperty("destructive", changed);
    QObject::connect(trust, &QPushButton::clicked, card, [answer] { answer(true); });
    buttons->addWidget(trust);
    layout->addLayout(buttons);
}

} // namespace zelvon
