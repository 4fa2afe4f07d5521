// The approval rule of one group's vault: which kinds of item members must ask for before they open them, and how
// many different approvers must agree. The row under each group of the organization card sums the rule up and
// opens the page; owners and admins edit it there, everyone else reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QFrame>
#include <QString>

#include "core/records/approval_rules.h"
#include "core/records/server_records.h"
#include "widgets/settings_parts.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class BusyState;
class LiveRegion;
class Pill;
class ProgressMilestones;
class SectionTitle;

// What saving the edits would do: the text shown before saving and whether it strengthens or weakens the rule.
struct ApprovalConsequence {
    QString text;
    bool strengthens = false;
    bool weakens = false;
};

// The kind words of the types in the rule's order ("passwords", "SSH connections", "notes", "API keys and
// secrets"), joined with ", " and " and " before the last.
QString approvalKinds(const std::vector<VaultItemType>& types);
// Nothing when the edits cover the same kinds with the same minimum.
std::optional<ApprovalConsequence> approvalConsequences(const AppState& state, const Group& group,
                                                        const ApprovalRules& saved, std::int64_t savedMinimum,
                                                        const ApprovalRules& edited, std::int64_t editedMinimum);

// The line under a group: the rule's summary and how far it is applied; opens the page for owners and admins.
class ApprovalRulesRow final : public QFrame {
    Q_OBJECT
public:
    ApprovalRulesRow(const Organization& organization, const Group& group, QWidget* parent);
    void refresh();
    QLabel* titleLabel() const { return _title; }
    QLabel* subtitleLabel() const { return _subtitle; }
    QCoro::Task<> open();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString _organizationId;
    QString _groupId;
    bool _manager = false;
    QLabel* _icon;
    QLabel* _title;
    QLabel* _subtitle;
    QLabel* _chevron;
};

class ApprovalRulesScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    // The four kinds a rule covers, in the order shown.
    static const std::vector<VaultItemType>& ruleTypes();

    ApprovalRulesScreen(QString organizationId, QString groupId, QWidget* parent = nullptr);

    void refresh();
    // The rule and minimum shown now: the edits, else the saved values.
    ApprovalRules shownRule() const;
    std::int64_t shownMinimum() const;
    const std::map<VaultItemType, std::vector<QString>>& leftOver() const { return _leftOver; }

    void setTypeFlag(VaultItemType type, bool on);
    void setMinimum(std::int64_t minimum);
    void undo();
    QCoro::Task<> save();
    QCoro::Task<> removeApproval(VaultItemType type);

protected:
    void showEvent(QShowEvent* event) override;

private:
    const Organization* _org() const;
    const Group* _group() const;
    void _refreshLeftOver(bool manage);
    void _refreshApplying(AppState& state, const Group& group, bool manage);

    QString _organizationId;
    QString _groupId;
    std::optional<ApprovalRules> _editedRule;
    std::optional<std::int64_t> _editedMinimum;
    std::map<VaultItemType, std::vector<QString>> _leftOver;
    bool _connected = false;
    BusyState* _busy;

    QStackedWidget* _pages;
    QLabel* _pageTitle;
    QLabel* _heading;
    QLabel* _readerSummary;
    std::vector<SettingsSwitchRow*> _switches;
    QLabel* _minimumText;
    QToolButton* _fewer;
    QLabel* _minimumValue;
    QToolButton* _more;
    QLabel* _bounds;
    LiveRegion* _notAllowed;
    QLabel* _notAllowedText;
    QWidget* _consequence;
    Pill* _weakens;
    QLabel* _consequenceText;
    QPushButton* _save;
    QPushButton* _undo;
    QWidget* _leftOverBox;
    QVBoxLayout* _leftOverLayout;
    QString _leftOverShown;
    QWidget* _applying;
    SectionTitle* _applyingTitle;
    QLabel* _applyingText;
    QProgressBar* _progress;
    ProgressMilestones* _milestones;
    QWidget* _skips;
    QVBoxLayout* _skipsLayout;
    QString _skipsShown;
};

} // namespace zelvon
