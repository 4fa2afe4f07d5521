// The import wizard's last two steps: the progress of the paced run, with its estimate and a way to stop it, and
// the summary of how the run ended, what it saved and what it did not.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/app_state/import_controller.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class EmptyState;
class Heading;
class LiveRegion;
class PageBody;
class ProgressMilestones;

// The time left for the items still to save, at 800 ms each: "about <minutes> min" from a minute on, else "less
// than a minute".
QString importTimeLeft(int remaining);

// The result lines of an outcome and the plan it ran.
QStringList importResultLines(const ImportOutcome& outcome, const ImportPlan* plan);

class ImportProgressView final : public QWidget {
    Q_OBJECT
public:
    ImportProgressView(ImportController& controller, QWidget* parent = nullptr);

    void refresh();

    QProgressBar* bar() const { return _bar; }
    QLabel* title() const { return _title; }
    QLabel* message() const { return _message; }
    QPushButton* stopButton() const;

private:
    ImportController& _controller;
    QProgressBar* _bar;
    ProgressMilestones* _milestones;
    EmptyState* _state;
    QLabel* _title;
    QLabel* _message;
};

class ImportSummaryView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int shownFailures = 50;

    ImportSummaryView(ImportController& controller, QWidget* parent, std::function<void()> done);

    void refresh();

    Heading* title() const { return _title; }
    QStringList resultTexts() const;
    // The section title of what was not saved, its shown lines and the line that counts the rest.
    QLabel* notSavedTitle() const { return _notSavedTitle; }
    QStringList notSavedTexts() const;
    QLabel* moreLine() const { return _more; }
    QLabel* deleteReminder() const { return _reminder; }
    QPushButton* doneButton() const { return _done; }

private:
    ImportController& _controller;
    PageBody* _body;
    QLabel* _icon;
    Heading* _title;
    LiveRegion* _titleRegion;
    QWidget* _results;
    QLabel* _notSavedTitle;
    QWidget* _notSaved;
    QLabel* _more;
    QLabel* _reminder;
    QPushButton* _done;
};

} // namespace zelvon
