// The "Access requests" page: an approver decides other members' requests for gated items (approve for a chosen
// time, or deny), sees the requests that still wait for other approvers, and a requester follows their own.
#pragma once

#include <functional>
#include <map>

#include <QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/clock.h"
#include "core/records/server_records.h"

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace zelvon {

class AppState;
class Heading;
class LiveRegion;
class PageBody;

// "just now", "5 min ago", "3 h ago", "2 d ago"; empty without a time.
QString requestAgeText(std::optional<TimePoint> time, TimePoint now);

// One request to decide: who asks for what and why, the approvals so far, how long to allow it, Approve and Deny.
// It keeps its chosen validity and its busy flag while it is shown.
class RequestDecisionCard final : public QFrame {
    Q_OBJECT
public:
    // The validity choices, in hours, and their labels.
    static constexpr int validityHours[] = {1, 8, 24};

    RequestDecisionCard(AppState& state, const AccessRequest& request, QWidget* parent = nullptr);

    const QString& requestId() const { return _request.id; }
    // Shows the request as it now stands.
    void setRequest(const AccessRequest& request);

    QCoro::Task<> approve();
    QCoro::Task<> deny();

private:
    void _refresh();
    QCoro::Task<> _decide(std::function<QCoro::Task<>()> action, QString successText);

    AppState& _state;
    AccessRequest _request;
    bool _busy = false;
    QLabel* _symbol;
    Heading* _heading;
    QLabel* _meta;
    QLabel* _reason;
    LiveRegion* _progressLive;
    QLabel* _progress;
    QComboBox* _validity;
    QPushButton* _approve;
    QPushButton* _deny;
    QLabel* _warning;
    QLabel* _note;
};

class RequestsScreen final : public QWidget {
    Q_OBJECT
public:
    // onClose takes the page away (the back button).
    explicit RequestsScreen(std::function<void()> onClose = {}, QWidget* parent = nullptr);

    QCoro::Task<> checkForNew();

private:
    void refresh();

    std::function<void()> _onClose;
    QStackedWidget* _pages;
    QWidget* _empty;
    PageBody* _body;
    QWidget* _decideTitle;
    QVBoxLayout* _decide;
    QWidget* _approvedTitle;
    QVBoxLayout* _approved;
    QWidget* _mineTitle;
    QFrame* _mineCard;
    QVBoxLayout* _mine;
    QString _mineKey;
    std::map<QString, QPointer<RequestDecisionCard>> _cards;
};

// Pushes the requests page over the vault screen that holds the context.
void openRequests(QWidget* context);

} // namespace zelvon
