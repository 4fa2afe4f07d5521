#include "features/terminal/suggestion_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>

#include "core/terminal/terminal_shortcuts.h"
#include "features/terminal/terminal_session.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

QString suggestionKindLabel(SuggestionKind kind) {
    switch (kind) {
    case SuggestionKind::history:
        return QStringLiteral("From history");
    case SuggestionKind::command:
        return QStringLiteral("Command");
    case SuggestionKind::argument:
        return QStringLiteral("Option");
    }
    return {};
}

Symbol suggestionKindSymbol(SuggestionKind kind) {
    switch (kind) {
    case SuggestionKind::history:
        return Symbol::history;
    case SuggestionKind::command:
        return Symbol::terminal;
    case SuggestionKind::argument:
        return Symbol::turnRight;
    }
    return Symbol::terminal;
}

QString suggestionAcceptHint() {
    for (const auto& [action, combinations] : terminalShortcuts())
        if (action == TerminalAction::acceptSuggestion && !combinations.empty())
            return describeActivator(combinations.front()) + QStringLiteral(" to accept");
    return {};
}

} // namespace

SuggestionBar::SuggestionBar(TerminalSession& session, bool wide, QWidget* parent)
    : QWidget(parent)
    , _session(&session)
    , _wide(wide) {
    setObjectName(QStringLiteral("suggestionBar"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(48);
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(margins(space::s, space::none));
    layout->setSpacing(space::s);
    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("suggestionEmpty"));
    _empty->setProperty("textStyle", QStringLiteral("muted"));
    layout->addWidget(_empty);
    // The row takes no focus, as its chips take none: F6 and Tab from the terminal pass over it.
    auto* scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _chips = new QWidget(scroll);
    _chipLayout = new QHBoxLayout(_chips);
    _chipLayout->setContentsMargins(margins(space::none));
    _chipLayout->setSpacing(space::xs + space::xxs);
    scroll->setWidget(_chips);
    layout->addWidget(scroll, 1);
    _hint = new QLabel(suggestionAcceptHint(), this);
    _hint->setObjectName(QStringLiteral("suggestionHint"));
    _hint->setProperty("textStyle", QStringLiteral("muted"));
    layout->addWidget(_hint);
    connect(&session, &TerminalSession::changed, this, &SuggestionBar::refresh);
    refresh();
}

void SuggestionBar::setWide(bool wide) {
    if (wide == _wide)
        return;
    _wide = wide;
    refresh();
}

void SuggestionBar::refresh() {
    while (QLayoutItem* item = _chipLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (!_session)
        return;
    const std::vector<Suggestion>& suggestions = _session->suggestions();
    _empty->setVisible(suggestions.empty());
    _empty->setText(_session->status() == SessionStatus::connected ? QStringLiteral("Suggestions appear as you type")
                                                                   : QStringLiteral("Not connected"));
    _hint->setVisible(_wide && !suggestions.empty());
    QPointer<TerminalSession> target = _session;
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
        const Suggestion suggestion = suggestions[i];
        auto* chip = new QToolButton(_chips);
        chip->setObjectName(QStringLiteral("suggestionChip"));
        chip->setText(suggestion.text);
        chip->setFont(monospaceFont(10));
        chip->setIcon(symbolIcon(suggestionKindSymbol(suggestion.kind), chip));
        chip->setIconSize(QSize(14, 14));
        chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setAccessibleName(suggestionKindLabel(suggestion.kind) + QStringLiteral(": ") + suggestion.text);
        chip->setAccessibleDescription(QStringLiteral("Inserts it at the prompt"));
        chip->setProperty("firstSuggestion", i == 0);
        if (i == 0)
            chip->setStyleSheet(QStringLiteral("QToolButton { background: palette(highlight); color: "
                                               "palette(highlighted-text); border-radius: 8px; padding: 4px 8px; }"));
        else
            chip->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid palette(mid); border-radius: 8px; "
                                               "padding: 4px 8px; }"));
        connect(chip, &QToolButton::clicked, this, [target, suggestion] {
            if (target)
                target->acceptSuggestion(suggestion);
        });
        _chipLayout->addWidget(chip);
    }
    _chipLayout->addStretch(1);
}

} // namespace zelvon
