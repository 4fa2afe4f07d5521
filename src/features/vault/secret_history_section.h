// The card on the item detail page with the earlier values of the item's secrets: shown only on request (reading
// it reveals the item), each value behind Show and Copy, restoring one as the current value, clearing them all.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include "core/records/item_kinds.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace zelvon {

class PasswordHistorySection final : public QWidget {
    Q_OBJECT
public:
    explicit PasswordHistorySection(const QString& itemId, QWidget* parent = nullptr);

    const QString& itemId() const { return _itemId; }
    bool expanded() const { return _expanded; }
    bool busy() const { return _busy; }

    // Loads the history (revealing the item) and opens the list.
    QCoro::Task<> open();
    QCoro::Task<> restore(SecretHistoryEntry entry);
    QCoro::Task<> clear(int count);

private:
    void refresh();
    void _setBusy(bool busy);

    QString _itemId;
    bool _expanded = false;
    bool _busy = false;
    QLabel* _title;
    QLabel* _subtitle;
    QProgressBar* _progress;
    QToolButton* _toggle;
    QPushButton* _show;
    QWidget* _entries;
    QVBoxLayout* _entriesLayout;
    QPushButton* _clear;
    QLabel* _footer;
    QString _entriesKey;
};

} // namespace zelvon
