// The approval views of the vault screens: the one description of an item's approval situation for the user
// (shared by the gate dialog and the item detail's approval card), the dialog shown instead of using a gated item,
// the compact markers of the detail page and the list rows, and the "Access" section of the item editor.
#pragma once

#include <functional>
#include <optional>
#include <set>

#include <QCoroTask>
#include <QDialog>
#include <QFrame>
#include <QString>
#include <QWidget>

#include "base/clock.h"
#include "core/records/item_kinds.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace zelvon {

class AppState;
class BusyState;
class LiveRegion;
struct VaultItem;

// What the user is told about an item's approval, and what they are offered.
struct ApprovalDescription {
    QString title;
    QString body;
    Symbol symbol = Symbol::lockClock;
    ColorRole tone = ColorRole::primary;
    // The reason field and "Request access" are offered.
    bool canAsk = false;
    // Something a refresh can bring is awaited: "Check now" is offered.
    bool waiting = false;
};

// Reads the state only; changes nothing.
ApprovalDescription describeApproval(AppState& state, const VaultItem& item);

// A time for "approved until" texts: "14:05" today, "9/3 07:05" on 9 March of any other day, in local time.
QString approvalClockText(TimePoint time, TimePoint now);

// The screen-reader and tooltip text of the item's approval marker; empty when there is no marker.
QString approvalMarkerDescription(AppState& state, const VaultItem& item);
// The symbol and colour of a marker ("Exempt", "By vault rule", "Needs approval").
QIcon approvalMarkerIcon(const QString& marker);
ColorRole approvalMarkerColor(const QString& marker);

// The reason field of an access request: one to three lines, at most 300 characters (longer input is cut where it
// was typed or pasted), labelled "Why do you need it?" with the hint "The approvers will see this".
QPlainTextEdit* approvalReasonField(QWidget* parent);

// The marker as a pill with its symbol; nothing (zero size) when the item has no marker. Follows the state.
class ApprovalPill final : public QWidget {
    Q_OBJECT
public:
    ApprovalPill(const QString& itemId, QWidget* parent = nullptr);
    // The marker shown, empty when none.
    const QString& marker() const { return _marker; }

private:
    void refresh();

    QString _itemId;
    QString _marker;
    QString _description;
};

// The marker's symbol alone (18 pixels, then a 6-pixel gap); nothing (zero size) when there is no marker.
class ApprovalRowIcon final : public QWidget {
    Q_OBJECT
public:
    ApprovalRowIcon(const QString& itemId, QWidget* parent = nullptr);

private:
    void refresh();

    QString _itemId;
    QLabel* _symbol;
};

// The dialog shown instead of using a gated item: what the approval situation is and, when the user may, a request
// for access. It follows the state while open.
class ApprovalGateDialog final : public QDialog {
    Q_OBJECT
public:
    ApprovalGateDialog(AppState& state, const QString& itemId, QWidget* parent);

    QPlainTextEdit* reasonField() const { return _reason; }

    // Sends the request with the typed reason.
    QCoro::Task<> ask();

private:
    void refresh();
    void _fitContent();

    AppState& _state;
    QString _itemId;
    BusyState* _busy;
    QScrollArea* _scroll;
    QLabel* _symbol;
    QLabel* _title;
    LiveRegion* _titleLive;
    QWidget* _content;
    QLabel* _lead;
    QLabel* _body;
    QWidget* _askHost;
    QPlainTextEdit* _reason;
    QPushButton* _checkNow;
    QPushButton* _request;
};

// Opens the gate for the item, window-modal over the context; completes when it closes.
QCoro::Task<> showApprovalGate(QWidget* context, QString itemId);

// The "Access" section of the item editor: whether the item needs approval, its exemption from the vault's rule and
// its extra approvers. It holds no state: the editor keeps the values and builds it again when they change.
class ApprovalAccessSection final : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(bool)> requireApprovalChanged;
        std::function<void(bool)> exemptChanged;
        std::function<void(const QString& memberId, bool selected)> approverToggled;
    };

    ApprovalAccessSection(AppState& state, const QString& vaultId, VaultItemType type, bool isNew, bool onRequest,
                          bool exempt, const std::set<QString>& approvers, Callbacks callbacks,
                          QWidget* parent = nullptr);
};

} // namespace zelvon
