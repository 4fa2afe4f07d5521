// One vault item: its fields, each secret behind Show and Copy, the actions on it and who can use it. Shown as
// the right-hand pane of the wide vault screen and as a page of its own on narrow windows.
#pragma once

#include <functional>

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QFrame;
class QPlainTextEdit;

namespace zelvon {

class AppState;
class BusyState;
class Heading;
class LiveRegion;
class PageBody;
class PasswordHistorySection;
class SecretTile;
struct VaultItem;

// The body for one item. The item is looked up by id at every refresh; nothing secret is kept here.
class ItemDetail final : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxWidth = 760;

    // onRemoved runs after the item was deleted (the page closes itself with it; the wide pane passes none).
    ItemDetail(const QString& itemId, std::function<void()> onRemoved = {}, QWidget* parent = nullptr);
    const QString& itemId() const { return _itemId; }
    BusyState* busyState() const { return _busy; }

    QCoro::Task<> edit();
    QCoro::Task<> move();
    QCoro::Task<> remove();
    // Asks for a setup key and adds an authenticator to this login.
    QCoro::Task<> addAuthenticator();
    // Sends the access request with the typed reason.
    QCoro::Task<> requestAccess();

private:
    void refresh();
    void _rebuildFields(AppState& state, const VaultItem& item, bool mayOpen);
    void _addRow(QWidget* row);

    QString _itemId;
    std::function<void()> _onRemoved;
    BusyState* _busy;
    PageBody* _body;
    QLabel* _avatar;
    Heading* _name;
    QLabel* _kind;
    QWidget* _markerHost;
    QWidget* _actions;
    QPushButton* _edit;
    QPushButton* _addTotp;
    QPushButton* _share;
    QPushButton* _delete;
    QFrame* _approvalCard;
    QLabel* _approvalSymbol;
    QLabel* _approvalTitle;
    LiveRegion* _approvalLive;
    QLabel* _approvalBody;
    QPushButton* _checkNow;
    QWidget* _askHost;
    QPlainTextEdit* _reason;
    QPushButton* _request;
    QFrame* _fieldsCard;
    QVBoxLayout* _fieldsLayout;
    PasswordHistorySection* _history;
    QWidget* _badgeHost;
    QLabel* _note;
    QString _fieldsKey;
    QPointer<SecretTile> _notes;
    QString _badgeVault;
};

// The page of one item on narrow windows: a bar with the back button and the kind's name, then ItemDetail, or
// "Item removed" once the item is gone.
class ItemDetailPage final : public QWidget {
    Q_OBJECT
public:
    // onClose closes the page (the back button, and after a delete).
    ItemDetailPage(const QString& itemId, std::function<void()> onClose, QWidget* parent = nullptr);

private:
    void refresh();

    QString _itemId;
    std::function<void()> _onClose;
    QLabel* _title;
    QPointer<ItemDetail> _detail;
    QWidget* _removed = nullptr;
};

} // namespace zelvon
