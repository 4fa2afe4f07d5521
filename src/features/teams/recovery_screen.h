// The recovery page of one organization: whether a recovery key is split among owners and admins and whether
// every group is covered by it, and the recoveries asked for, approved and carried out by the share holders.
// The page loads its data from the server each time it opens and after every action.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "core/records/server_records.h"
#include "widgets/guard.h"
#include "widgets/settings_parts.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelvon {

class BusyState;
class PageBody;

// Who holds a share of a new recovery key, and how many of them it takes.
class RecoverySetupDialog final : public QDialog {
    Q_OBJECT
public:
    // The threshold starts at the current one (when recovery is set up), capped by the number chosen; else at 2
    // when two or more start chosen, and at 1 otherwise.
    RecoverySetupDialog(QWidget* parent, std::vector<Member> candidates, const std::vector<QString>& holders,
                        std::optional<std::int64_t> currentThreshold = std::nullopt);
    const std::vector<QString>& chosen() const { return _ids; }
    std::int64_t threshold() const { return _threshold; }
    void setChosen(const QString& userId, bool chosen);
    void setThreshold(std::int64_t threshold);

private:
    void _rebuild();

    std::vector<Member> _candidates;
    std::vector<QString> _ids;
    std::int64_t _threshold = 1;
    std::vector<QCheckBox*> _checks;
    QComboBox* _thresholdBox;
    QLabel* _warning;
    QPushButton* _create;
};

// The person or group a recovery is for, and why.
class RecoveryOpenDialog final : public QDialog {
    Q_OBJECT
public:
    RecoveryOpenDialog(QWidget* parent, const Organization& organization);
    std::optional<QString> userId() const;
    std::optional<QString> groupId() const;
    QString reason() const;
    QComboBox* target() const { return _target; }
    QPlainTextEdit* reasonField() const { return _reason; }

private:
    void _update();

    QComboBox* _target;
    QPlainTextEdit* _reason;
    QPushButton* _request;
};

class RecoveryScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    explicit RecoveryScreen(Organization organization, QWidget* parent = nullptr);

    const std::optional<RecoveryStatus>& status() const { return _status; }
    const std::vector<RecoverySession>& sessions() const { return _sessions; }
    const std::optional<QString>& error() const { return _error; }
    bool busy() const;
    // "loading", "error" or "loaded".
    QString shownBody() const;

    QCoro::Task<> load();
    QCoro::Task<> setUp();
    QCoro::Task<> openOne();
    QCoro::Task<> showShare(RecoverySession session);
    QCoro::Task<> complete(RecoverySession session);

    // "For " and who or which group the session is about.
    QString targetOf(const RecoverySession& session) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    const Organization& _org() const;
    QString _memberName(const QString& userId) const;
    QCoro::Task<bool> _run(ViewAction action, QString successText = {});
    void _render();
    QWidget* _sessionCard(const RecoverySession& session, QWidget* parent);

    Organization _opened;
    std::optional<RecoveryStatus> _status;
    std::vector<RecoverySession> _sessions;
    std::optional<QString> _error;
    bool _started = false;
    BusyState* _busy;
    QStackedWidget* _pages;
    QWidget* _errorPage = nullptr;
    PageBody* _body = nullptr;
    QString _rendered;
};

} // namespace zelvon
