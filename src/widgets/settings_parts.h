// The pieces the settings pages share: list rows with an icon, a title, a text and trailing controls; switch
// rows; the page stack of the settings destination, through which pages are opened over the settings and
// closed again; and the age of a time in words.
#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/clock.h"
#include "widgets/icons.h"
#include "widgets/theme.h"

class QCheckBox;
class QIcon;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

// "never", "just now", "<m> min ago", "<h> h ago" or "<d> d ago" (whole units, rounded toward zero; a time in the
// future is "just now").
QString settingsAge(std::optional<TimePoint> time, TimePoint now);

// A plain-text, word-wrapped label, in the named text style when one is given.
QLabel* settingsLabel(const QString& text, QWidget* parent, const QString& style = {});

// A card of the settings: a framed column of rows.
class SettingsCard : public QFrame {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* parent = nullptr);
    QVBoxLayout* column() const { return _column; }
    void addRow(QWidget* row);
    // A divider indented from the start.
    void addDivider(int indent = space::xxl + space::xl);
    // Removes and deletes every row.
    void clear();

private:
    QVBoxLayout* _column;
};

// One list row: a leading icon, the title over an optional text, then trailing widgets and an optional chevron.
// A row with an action reacts to clicks, Enter and Space, and is read as one node.
class SettingsRow : public QFrame {
    Q_OBJECT
public:
    SettingsRow(Icon icon, const QString& title, const QString& text = {}, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setText(const QString& text);
    // An icon of the catalogue (Icon::none hides it).
    void setIcon(Icon icon);
    // An icon drawn by the caller (a null icon hides it).
    void setIcon(const QIcon& icon);
    // A row with an action shows a chevron when asked and reacts to activation.
    void setAction(std::function<void()> action, bool chevron = true);
    void addTrailing(QWidget* widget);
    QLabel* titleLabel() const { return _title; }
    QLabel* textLabel() const { return _text; }
    QHBoxLayout* trailing() const { return _trailing; }
    // Activates the row as a click would.
    Q_INVOKABLE void activate();

Q_SIGNALS:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _updateName();

    QLabel* _icon;
    QLabel* _title;
    QLabel* _text;
    QHBoxLayout* _trailing;
    QLabel* _chevron = nullptr;
    std::function<void()> _action;
};

// A row with a check box at its end standing for a switch.
class SettingsSwitchRow final : public SettingsRow {
    Q_OBJECT
public:
    SettingsSwitchRow(Icon icon, const QString& title, const QString& text = {}, QWidget* parent = nullptr);
    QCheckBox* toggle() const { return _toggle; }
    // Sets the shown state without emitting toggled.
    void setChecked(bool checked);

Q_SIGNALS:
    void toggled(bool checked);

private:
    QCheckBox* _toggle;
};

// A page opened over the settings: a top bar with a back button and the title, then the page's content. The
// page decides whether it may be left.
class SettingsSubPage : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSubPage(const QString& title, QWidget* parent = nullptr);

    // Whether back (the button, Escape) may close the page now.
    virtual bool canLeave() const { return true; }
    // Closes the page when it may be left.
    void goBack();
    // Closes the page whatever it shows.
    void close();
    QVBoxLayout* content() const { return _content; }
    QToolButton* backButton() const { return _back; }
    // Shows or hides the back button after canLeave.
    void updateBack();

Q_SIGNALS:
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QToolButton* _back;
    QVBoxLayout* _content;
};

// The page stack of the settings destination: the settings page at the bottom, opened pages above it.
class SettingsNavigator final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsNavigator(QWidget* root, QWidget* parent = nullptr);

    // The navigator above the view, or null.
    static SettingsNavigator* of(QWidget* view);
    // Shows the page above the others (the navigator takes it over); waits until it has been closed.
    QCoro::Task<> push(SettingsSubPage* page);
    SettingsSubPage* top() const;
    int depth() const;
    // Closes every opened page, whatever it shows.
    void closeAll();

Q_SIGNALS:
    // A page was closed and leaves the stack.
    void popped(QObject* page);

private:
    void _pop(SettingsSubPage* page);

    QStackedWidget* _stack;
};

// Opens the page over the settings that hold the view and waits until it closes; without a navigator the page
// is dropped at once.
QCoro::Task<> openSettingsPage(QWidget* view, SettingsSubPage* page);

} // namespace zelvon
