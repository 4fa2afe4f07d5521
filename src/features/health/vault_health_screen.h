// The password health page: starting a scan after saying what it will open, following its progress, and reading
// the report (breached, unchecked, reused, weak and old passwords, and what was not checked). It keeps no copy of
// the report: every refresh reads the state's.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "widgets/settings_parts.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelvon {

class AppState;
class EmptyState;
class HealthWatch;
class PageBody;
class ProgressMilestones;

// Asks whether to scan, and whether to include the shared team vaults.
class HealthScanDialog final : public QDialog {
    Q_OBJECT
public:
    HealthScanDialog(AppState& state, QWidget* parent);

    bool includeTeams() const { return _includeTeams; }
    void setIncludeTeams(bool include);
    QLabel* summary() const { return _summary; }
    QLabel* others() const { return _others; }
    QLabel* breachNote() const { return _breach; }
    QCheckBox* teamsBox() const { return _teams; }
    QPushButton* startButton() const { return _start; }

private:
    void _update();

    AppState& _state;
    bool _includeTeams = false;
    QLabel* _summary;
    QLabel* _others;
    QLabel* _breach;
    QCheckBox* _teams;
    QPushButton* _start;
};

class VaultHealthScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    explicit VaultHealthScreen(QWidget* parent = nullptr);

    // Asks with the scan dialog, then scans and reports how it ended.
    QCoro::Task<> startScan();
    // Which body is shown: "progress", "empty" or "report".
    QString shownBody() const;
    PageBody* reportBody() const { return _report; }
    QPushButton* scanAgainButton() const { return _scanAgain; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refresh();
    void _buildReport(AppState& state);

    HealthWatch* _watch;
    bool _loadStarted = false;
    QPushButton* _scanAgain;
    QStackedWidget* _stack;
    QWidget* _progress;
    QProgressBar* _bar;
    ProgressMilestones* _milestones;
    QLabel* _progressText;
    QWidget* _emptyHolder;
    EmptyState* _empty = nullptr;
    QString _emptyMessage;
    PageBody* _report;
    QString _reportShown;
};

// The page of one item opened from the report.
class HealthItemPage final : public SettingsSubPage {
    Q_OBJECT
public:
    HealthItemPage(const QString& itemId, const QString& title, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString _itemId;
    bool _detailMade = false;
};

} // namespace zelvon
