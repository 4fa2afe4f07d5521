// The rows that show one field of an item: a plain value, a value that can only be filled elsewhere, and a
// hidden secret that is revealed for 30 seconds on request.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include "base/clock.h"
#include "widgets/icons.h"

class QLabel;
class QProgressBar;
class QToolButton;
class QHBoxLayout;

namespace zelvon {

namespace detail {

// One row of fields: the label (muted) over the value, read as one element, then the actions.
class FieldRow : public QWidget {
    Q_OBJECT
public:
    FieldRow(const QString& label, QWidget* value, QWidget* parent = nullptr);
    void addAction(QWidget* action);
    // What screen readers hear for the value.
    void setValueDescription(const QString& text);
    QLabel* labelWidget() const { return _label; }

private:
    QWidget* _column;
    QLabel* _label;
    QHBoxLayout* _row;
};

} // namespace detail

// A value as selectable text (monospace when asked; 2 lines at most unless multiline) and a copy button
// ("Copy <label>") that copies it, not as a secret.
class ValueTile final : public detail::FieldRow {
    Q_OBJECT
public:
    ValueTile(const QString& label, const QString& value, bool monospace = false, bool multiline = false,
              QWidget* parent = nullptr);
    QLabel* valueLabel() const { return _value; }
    QToolButton* copyButton() const { return _copy; }

private:
    QLabel* _value;
    QToolButton* _copy;
};

// A value that can be filled into other applications but is not shown: a short muted description and an
// eye-off mark with the tooltip.
class FillOnlyTile final : public detail::FieldRow {
    Q_OBJECT
public:
    FillOnlyTile(const QString& label, const QString& valueText, const QString& tooltip, QWidget* parent = nullptr);
};

// A hidden secret. Show loads it and reveals it for 30 seconds; Hide drops it at once; Copy copies it as a
// secret (loading it without revealing when hidden).
class SecretTile final : public detail::FieldRow {
    Q_OBJECT
public:
    // Answers the secret, or nothing.
    using Load = std::function<QCoro::Task<std::optional<QString>>()>;
    static constexpr std::chrono::seconds revealFor{30};
    static inline const QString hiddenText = QStringLiteral("••••••••••••");

    SecretTile(const QString& label, Load load, bool multiline = false, QWidget* parent = nullptr,
               Clock& clock = Clock::defaultClock());

    bool isRevealed() const { return _revealed.has_value(); }
    bool isLoading() const { return _loading; }
    QLabel* valueLabel() const { return _value; }
    QToolButton* toggleButton() const { return _toggle; }
    QToolButton* copyButton() const { return _copy; }

    // What an empty value reads: "(empty)" unless set.
    void setEmptyText(const QString& text);
    // The value is known to be empty (a release of the item that is still held says so): the tile reads its empty
    // text, with nothing to show or copy.
    void setKnownEmpty(bool empty);
    bool knownEmpty() const { return _knownEmpty; }

    QCoro::Task<> toggle();
    QCoro::Task<> copy();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QCoro::Task<std::optional<QString>> _fetch();
    void _hide();
    void _refresh();

    QString _labelText;
    Load _load;
    bool _multiline;
    Clock& _clock;
    std::optional<QString> _revealed;
    QString _emptyText = QStringLiteral("(empty)");
    bool _knownEmpty = false;
    bool _loading = false;
    TimerHandle _hideTimer;
    QLabel* _value;
    QProgressBar* _progress;
    QToolButton* _toggle;
    QToolButton* _copy;
};

} // namespace zelvon
