// Deleted items until the server purges them: the trash page with the time each will be removed for good,
// restoring one or several (secrets included), the vault screen's "Trash" and export menu entries, the
// "moved to Trash" message with its "Undo", and the day formats the vault screens share.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include "base/clock.h"
#include "core/records/account_records.h"

class QAction;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class LiveRegion;
class PageBody;

// "9 Mar 2026" in local time.
QString formatDay(TimePoint time);
// "9 Mar 2026, 07:05" in local time.
QString formatDayTime(TimePoint time);

// The line that says when an entry is removed for good: "Permanently removed today", "... in 1 day",
// "... in N days".
QString trashRetentionText(std::int64_t daysLeft);

// The trash page. It loads the trash when made and follows the trash state.
class TrashScreen final : public QWidget {
    Q_OBJECT
public:
    // onClose takes the page away (the back button).
    explicit TrashScreen(std::function<void()> onClose = {}, QWidget* parent = nullptr);

    const std::set<QString>& selection() const { return _selected; }
    bool busy() const { return _busy; }

    QCoro::Task<> load();
    // Restores the entries (one, or the selection in list order); nothing for none.
    QCoro::Task<> restore(std::vector<QString> ids);

private:
    void refresh();
    void _rebuildRows(AppState& state, const std::vector<TrashEntry>& entries);
    void _setBusy(bool busy);
    // The selection in list order.
    std::vector<QString> _selectionInOrder() const;

    std::function<void()> _onClose;
    std::set<QString> _selected;
    bool _busy = false;
    QToolButton* _refresh;
    QStackedWidget* _pages;
    QWidget* _loading;
    QWidget* _failed;
    QLabel* _failedMessage;
    PageBody* _body;
    QWidget* _empty;
    QWidget* _listHost;
    LiveRegion* _countLive;
    QLabel* _count;
    QPushButton* _restoreSelected;
    QWidget* _card;
    QVBoxLayout* _rows;
    QProgressBar* _reloading;
    QString _rowsKey;

    struct Row {
        QString id;
        QCheckBox* check;
        QPushButton* restore;
    };
    std::vector<Row> _rowWidgets;
};

// Pushes the trash page over the vault screen that holds the context.
void openTrash(QWidget* context);

// The "Export or back up the vault" entry opens what the export screens install here; until then it is disabled.
using ExportOpener = std::function<void(QWidget* context)>;
void setExportOpener(ExportOpener opener);

// The two menu entries "Trash" and "Export or back up the vault", 48 pixels high, made as children of the menu.
QList<QAction*> trashAndExportMenuItems(QWidget* context, QWidget* menu);

// The message after a deletion: the name in quotation marks + " moved to Trash", with "Undo", for 8 seconds.
// messageHost is the widget whose window shows the message (taken before the page closes).
void showDeletedWithUndo(QWidget* messageHost, AppState& state, const QString& itemId, const QString& itemName);

// The sentence for a failed restore: by the server's error code, else the server's message, else the fixed
// sentence.
QString trashRestoreFailureSentence(const std::exception_ptr& failure);

} // namespace zelvon
