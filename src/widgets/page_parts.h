// The small views that give every screen one look: the width-limited page body, section titles, status pills,
// empty-list messages and the brand images. They take no colours of their own: the theme styles them by object
// name and by the dynamic properties set here ("role" names a colour role of the theme).
#pragma once

#include <functional>

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QString>
#include <QWidget>

#include "widgets/icons.h"
#include "widgets/theme.h"

class QHBoxLayout;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class Heading;
class ProgressMilestones;

// A word-wrapped label that always shows its text as plain text, never as rich text: for text from a server, an
// item, a file or the user. The text style, when given, is one of the theme's ("title", "muted", ...).
QLabel* plainTextLabel(const QString& text, QWidget* parent, const char* objectName = nullptr,
                       const char* textStyle = nullptr);
// The same on one line: the text is not wrapped.
QLabel* plainTextLine(const QString& text, QWidget* parent, const char* objectName = nullptr);
// An error line: a word-wrapped plain text in the error colour, hidden until it has something to say. Given a
// number of lines, it grows no taller than that.
QLabel* errorTextLabel(QWidget* parent, const QString& objectName, int maxLines = 0);

// A vertically scrolling column of the children, 16 pixels of space on every side, at most maxWidth wide and
// centred at the top of the space it has.
class PageBody final : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int defaultMaxWidth = 760;
    static constexpr int padding = space::l;

    explicit PageBody(QWidget* parent = nullptr, int maxWidth = defaultMaxWidth);
    // Adds a child at the end of the column (the body takes it over).
    void addChild(QWidget* child);
    QWidget* column() const { return _column; }
    int maxWidth() const { return _maxWidth; }

private:
    int _maxWidth;
    QWidget* _column;
    QVBoxLayout* _layout;
};

// One row: the text as a heading (muted, title-small), filling the row, then an optional text button.
class SectionTitle final : public QWidget {
    Q_OBJECT
public:
    explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
    // Adds the trailing text button; answers it.
    QPushButton* setAction(const QString& label, std::function<void()> onClick);
    Heading* heading() const { return _heading; }
    QPushButton* action() const { return _action; }

private:
    Heading* _heading;
    QPushButton* _action = nullptr;
};

// A small rounded label: an optional 13-pixel icon, then the label; only as wide as its content. "role" is the
// theme's colour role ("muted" unless given); screen readers read the semantic label when one is given.
class Pill final : public QFrame {
    Q_OBJECT
public:
    explicit Pill(const QString& label, QWidget* parent = nullptr, const QIcon& icon = {},
                  const QString& role = QStringLiteral("muted"), const QString& semanticLabel = {});
    QString label() const;

private:
    QLabel* _text;
};

// A centred block for an empty list: the icon, the title as a heading, the message, and a filled button when
// an action label is given (disabled when there is no action).
class EmptyState final : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int maxWidth = 360;

    EmptyState(const QIcon& icon, const QString& title, const QString& message, QWidget* parent = nullptr,
               const QString& actionLabel = {}, std::function<void()> action = {});
    QPushButton* actionButton() const { return _button; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* _block = nullptr;
    QPushButton* _button = nullptr;
};

// The logo (44 pixels high), dark or light after the palette.
class BrandMark final : public QLabel {
    Q_OBJECT
public:
    explicit BrandMark(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void _load();
};

// The square icon, size by size (36 on the navigation rail), dark or light after the palette.
class BrandIcon final : public QLabel {
    Q_OBJECT
public:
    explicit BrandIcon(int size = 36, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void _load();
    int _size;
};

// A button of a bar (or of a row's end): the icon alone, flat until the pointer is over it, read and shown on hover
// as `name`. Given a catalogue icon, the icon takes the button's text colour.
QToolButton* makeBarButton(const QIcon& icon, const QString& name, const QString& objectName, QWidget* parent);
QToolButton* makeBarButton(Icon icon, const QString& name, const QString& objectName, QWidget* parent);

// The bar at the top of a page: a back button and the page's title, then room for more controls. The bar is named
// "appBar", the button "backButton" (read and shown as "Back", raised only under the pointer), the title "pageTitle"
// in the given text style (none: the caller styles it).
struct PageBar {
    QWidget* bar;
    QHBoxLayout* row;
    QToolButton* back;
    Heading* title;
};
PageBar makePageBar(QWidget* page, const QIcon& backIcon, const QString& title, std::function<void()> goBack,
                    const QString& titleStyle = QStringLiteral("title"));

// A page that stands while a screen's content loads: a busy ring of the given width in the middle, read as `name`,
// with `below` (a line of text, say) under it when one is given.
struct LoadingPage {
    QWidget* page;
    QProgressBar* ring;
};
LoadingPage makeLoadingPage(QWidget* parent, const QString& name, int ringWidth, QWidget* below = nullptr);

// Shows how far a paced run (an import, an export, a scan) has come: a busy bar until the total is known, then done
// of total; the milestones follow.
void showRunProgress(QProgressBar* bar, ProgressMilestones* milestones, int done, int total);

// A screen's stack of pages: the screen's own page at the bottom, pages pushed over it (an item, an editor, a
// terminal) above. The bottom page always stays.
class PageStack final : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* parent = nullptr);

    // The page stack of the screen that is the view (a screen asking for its own), else the one the view lies in,
    // else null.
    static PageStack* of(QWidget* view);
    // Sets the bottom page, once.
    void setMainPage(QWidget* main);
    QWidget* mainPage() const { return _main; }
    // Shows a page over the others; the stack takes it over.
    void pushPage(QWidget* page);
    // Removes the page (the top one when none is given), deletes it later and shows the one below; the bottom page
    // always stays.
    void popPage(QWidget* page = nullptr);
    QWidget* currentPage() const { return currentWidget(); }

private:
    QWidget* _main = nullptr;
};

// Whether the palette in use is a dark one.
bool isDarkPalette(const QPalette& palette);
// The monospace font of field values: "monospace" with its fallbacks, at the given size.
QFont monospaceFont(int pointSize = 15);
// An error line under a field keeps the room of one line while it is hidden, so that the form does not move when
// an error appears (a longer one still takes the lines it needs).
void reserveErrorLine(QLabel* label);

} // namespace zelvon
