// The row of suggestions for the line being typed: chips to tap, the first one highlighted, and in its wide form
// the hint of the key that accepts the first one.
#pragma once

#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace zelvon {

class TerminalSession;

class SuggestionBar final : public QWidget {
    Q_OBJECT
public:
    SuggestionBar(TerminalSession& session, bool wide, QWidget* parent = nullptr);
    void setWide(bool wide);
    bool wide() const { return _wide; }

private:
    void refresh();

    QPointer<TerminalSession> _session;
    bool _wide;
    QWidget* _chips;
    QHBoxLayout* _chipLayout;
    QLabel* _empty;
    QLabel* _hint;
};

} // namespace zelvon
