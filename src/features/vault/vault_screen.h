// The Vault destination of the navigation shell: every decrypted item of the user with a search field, kind,
// organization and group filters, warning banners and the button that creates a new item. A wide window shows
// the list and the selected item side by side; a narrow one opens an item as a page of its own.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/records/item_kinds.h"
#include "features/vault/vault_list.h"

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class ItemDetail;
class LiveRegion;
class PageStack;

// The sheet of kinds a new item can be: login, SSH key, API key or secret, secure note.
class NewItemSheet final : public QDialog {
    Q_OBJECT
public:
    explicit NewItemSheet(QWidget* parent);
    const std::optional<VaultItemType>& chosen() const { return _chosen; }

private:
    std::optional<VaultItemType> _chosen;
};

// The detail of one item as the vault shows it, for screens that open an item over themselves; `onRemoved` runs
// once the item is gone.
QWidget* makeItemDetail(const QString& itemId, std::function<void()> onRemoved, QWidget* parent);

// Opens the vault health page over the context. The health area is built on the vault's, so the composition
// root installs it; until then the menu's entry is disabled.
using VaultHealthOpener = std::function<void(QWidget* context)>;
void setVaultHealthOpener(VaultHealthOpener opener);

class VaultScreen final : public QWidget {
    Q_OBJECT
public:
    // The narrowest window that shows the list and the details side by side.
    static constexpr int wideFrom = 1000;
    static constexpr int listWidth = 380;

    explicit VaultScreen(AppState& state, QWidget* parent = nullptr);

    bool isWide() const;
    const std::optional<QString>& selectedItemId() const { return _selected; }
    const VaultListFilters& filters() const { return _filters; }
    VaultItemModel* model() const { return _model; }
    QListView* listView() const { return _list; }

    // The vault screen that holds the view, or null.
    static VaultScreen* of(QWidget* view);
    // Shows a page over the screen (an item's page, the editor) until it is popped.
    void pushPage(QWidget* page);
    // Takes the page away (the top one when none is named) and deletes it later.
    void popPage(QWidget* page = nullptr);

    void setKindFilter(VaultKindFilter filter);
    void selectOrganization(std::optional<QString> organizationId);
    void selectGroup(std::optional<QString> groupId);
    // Wide: selects the item; narrow: opens its page.
    void open(const QString& itemId);
    QCoro::Task<> create();
    QCoro::Task<> signInAgain();
    // The access-requests button of the bar: its count badge shows the requests waiting for the user's decision.
    QToolButton* requestsButton() const { return _requests; }

Q_SIGNALS:
    // The access-requests button was pressed: the screen of requests opens over the vault.
    void accessRequestsAsked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void _refreshList(AppState& state);
    void _refreshChips(AppState& state);
    void _refreshContent(AppState& state);
    void _refreshDetail(AppState& state);
    void _placeNewButton();
    QScrollArea* _chipRow(const QString& label, QHBoxLayout** row);
    void _showContent(QWidget* content);

    AppState& _appState;
    VaultListFilters _filters;
    std::optional<QString> _selected;
    // The row the selected item had when the list last showed it.
    int _selectedRow = -1;
    bool _wide = false;
    bool _refreshing = false;

    PageStack* _pages;
    QWidget* _main;
    QLabel* _demoPill;
    QToolButton* _requests;
    QLabel* _requestsBadge;
    QWidget* _column;
    QWidget* _divider;
    QWidget* _detailPane;
    QVBoxLayout* _detailLayout;
    QPointer<ItemDetail> _detail;
    QPointer<QWidget> _detailEmpty;
    QLineEdit* _search;
    QAction* _clearSearch;
    std::vector<QPushButton*> _kindChips;
    QScrollArea* _orgRow;
    QHBoxLayout* _orgChips;
    QString _orgKey;
    QScrollArea* _groupRow;
    QHBoxLayout* _groupChips;
    QString _groupKey;
    LiveRegion* _rolledBack;
    LiveRegion* _unreadable;
    QStackedWidget* _content;
    QListView* _list;
    VaultItemModel* _model;
    QWidget* _loading;
    QPointer<QWidget> _state;
    QString _stateKey;
    QPushButton* _newItem;
};

} // namespace zelvon
