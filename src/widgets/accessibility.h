// What makes the screens usable with a screen reader: headings, live regions, spoken progress milestones,
// direct announcements, and two ways of spelling out keys, codes and secrets.
//
// The toolkit has no announcement service of its own here, so announcements go through an Announcer: the
// desktop one speaks through the accessibility interfaces, and tests install a RecordingAnnouncer.
#pragma once

#include <functional>
#include <vector>

#include <QAccessible>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

class QAction;
class QApplication;
class QIcon;
class QLineEdit;

namespace zelvon {

// Gives a widget the role screen readers read it by, where its class says something else (a checkable button
// reads as a check box, a clickable frame as a plain frame). A button keeps its press (and checked state); any
// other widget given a role that is pressed (a button, a tab, a link...) is pressed through its invokable
// activate(), or else as Space pressed on it. A button read as a picture has nothing to press.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// A picture at the start of an entry field that says what the field is for (a padlock, a key, a magnifier): read
// as a picture by its name (the action's text, which may change later), it takes neither focus nor clicks.
QAction* addFieldDecoration(QLineEdit* field, const QIcon& icon, const QString& name);
// Whether the action is such a picture.
bool isFieldDecoration(const QAction* action);

// Ties an error to its entry field: the field is described by the error, and a new error is announced at once.
// An empty error clears both.
void setFieldError(QWidget* field, const QString& error);

// Keyboard conventions for the whole program: Return and Enter press a focused button as Space does (the
// toolkit does so only in dialogs), and plain scroll areas take no focus of their own; and combo boxes are named by
// their label (their accessible name), not by their value. Installing twice is harmless.
void installKeyboardConventions(QApplication& application);
// Moves the focus to the first control of a page just shown (its first tab stop that is shown and enabled).
void focusFirstControl(QWidget* page);
// Puts the Tab stops inside `blocks` (each block and its descendants, in their own order, one block after the other)
// right before `next`, the first control that follows them on screen. For controls made after the ones that follow
// them (rows rebuilt on a refresh), which the toolkit would otherwise reach last.
void placeTabStopsBefore(QWidget* next, const QList<QWidget*>& blocks);
// For pages opened over others: notes on the page the control that has the focus now (the one that opened it)...
void rememberOpener(QWidget* page);
// ... and once the page is closed gives the focus back to it, or to the first control of the page now shown.
void focusAfterClosing(QWidget* closed, QWidget* shown);

class Announcer {
public:
    virtual ~Announcer() = default;
    // Whether announcements can reach a screen reader for this window.
    virtual bool supports(QWidget* window) const = 0;
    // Sends one message for the window, politely or assertively (interrupting what is being read).
    virtual void send(QWidget* window, const QString& message, Qt::LayoutDirection direction, bool assertive) = 0;

    // The announcer in use: the desktop one, unless a test installed another.
    static Announcer& current();
    // Installs the announcer in use (null goes back to the desktop one). Not owned.
    static void setCurrent(Announcer* announcer);
};

// Announcements through the accessibility interfaces: an invisible notification node of the window, named by the
// message, appears (the last few messages keep a node each); an assertive one raises an alert as well.
class AccessibleAnnouncer final : public Announcer {
public:
    bool supports(QWidget* window) const override;
    void send(QWidget* window, const QString& message, Qt::LayoutDirection direction, bool assertive) override;
};

// Remembers every announcement, in order; for tests.
class RecordingAnnouncer final : public Announcer {
public:
    struct Announcement {
        QPointer<QWidget> window;
        QString message;
        bool assertive = false;
        Qt::LayoutDirection direction = Qt::LeftToRight;
    };

    bool supports(QWidget*) const override { return supported; }
    void send(QWidget* window, const QString& message, Qt::LayoutDirection direction, bool assertive) override {
        announcements.push_back({window, message, assertive, direction});
    }
    // The messages alone, in order.
    QStringList messages() const;

    bool supported = true;
    std::vector<Announcement> announcements;
};

// Sends one announcement for the window of the context: nothing for an empty message, without support, or
// without a window.
void announce(QWidget* context, const QString& message, bool assertive = false);
// What the shared views announce through; on the desktop exactly announce.
void announceOnDesktop(QWidget* context, const QString& message, bool assertive = false);
// Notes now whether announcements are supported and which window the context is in, and answers a function
// that later announces a message politely for that window (nothing when it was not supported or has gone).
std::function<void(const QString& message)> announcerFor(QWidget* context);

// "ab-cd" -> "a b, c d": groups split at runs of white space and hyphens, empty groups dropped, each group's
// characters separated by spaces, groups joined by ", ". For fingerprints, key ids, setup keys, recovery codes.
QString spellOut(const QString& text);
// "a b" -> "a space b": every UTF-16 unit on its own, a space read as the word "space". For revealed secrets.
QString spellCharacters(const QString& text);

// A text that is a heading in the accessibility tree, so screen readers can jump between headings. Shown as
// plain text.
class Heading : public QLabel {
    Q_OBJECT
public:
    explicit Heading(const QString& text = {}, QWidget* parent = nullptr);
};

// Marks its child as a live region, and announces its message one frame after it is first shown and one frame
// after every change of the message, provided it is still shown then.
class LiveRegion : public QWidget {
    Q_OBJECT
public:
    // Takes the child over (it may be null).
    explicit LiveRegion(QWidget* child = nullptr, const QString& message = {}, bool assertive = false,
                        QWidget* parent = nullptr);

    const QString& message() const { return _message; }
    void setMessage(const QString& message);
    bool assertive() const { return _assertive; }
    QWidget* child() const { return _child; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _announceNextFrame();

    QPointer<QWidget> _child;
    QString _message;
    bool _assertive = false;
    bool _shownOnce = false;
};

// An invisible polite live region beside a progress bar: a screen reader hears each milestone of a long run
// once.
class ProgressMilestones final : public LiveRegion {
    Q_OBJECT
public:
    ProgressMilestones(const QString& label, int done, int total, QWidget* parent = nullptr);

    void setProgress(int done, int total);
    // "<label> started", "<label>: a quarter done", ": half done", ": three quarters done", ": all <n> done".
    static QString messageFor(const QString& label, long long done, long long total);

private:
    QString _label;
};

} // namespace zelvon
