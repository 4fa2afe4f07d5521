// The frame of the sign-in-stage screens and the lock screen, and the password strength bar they show under
// new passwords.
#pragma once

#include <QScrollArea>
#include <QString>

#include "widgets/accessibility.h"

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace zelvon {

// A vertically scrolling page whose content is at least as tall as the viewport less 48 pixels and centres a
// column at most 480 pixels wide; the column stretches its children to its full width.
class AuthFrame final : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int columnMaxWidth = 480;
    static constexpr int viewportAllowance = 48;

    explicit AuthFrame(QWidget* parent = nullptr);

    // Adds a child at the end of the column (the frame takes it over).
    void addChild(QWidget* child);
    // Adds fixed space at the end of the column.
    void addSpacing(int pixels);
    // The column's layout, for screens that insert or remove rows after construction.
    QVBoxLayout* columnLayout() const { return _columnLayout; }
    QWidget* column() const { return _column; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* _content;
    QWidget* _column;
    QVBoxLayout* _columnLayout;
};

// One row for a password strength score from 0 to 4: a 6-pixel bar filled to (score + 1) / 5, coloured by
// the score, then the score's word. Screen readers hear "Password strength: <word>" whenever the word changes.
class StrengthMeter final : public LiveRegion {
    Q_OBJECT
public:
    explicit StrengthMeter(int score = 0, QWidget* parent = nullptr);

    int score() const { return _score; }
    void setScore(int score);
    // The word shown for the score.
    QString word() const;
    // The theme's colour role of the bar: "error" for 0 and 1, "primary" for 2, "tertiary" for 3 and 4.
    static QString barRole(int score);

private:
    int _score = -1;
    QProgressBar* _bar;
    QLabel* _word;
};

} // namespace zelvon
