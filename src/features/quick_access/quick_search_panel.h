// The quick-search window's content: the layer placed around the main window's page, which shows the search
// panel (vault open) or the lock screen under a header (vault locked) while quick mode is on, and the panel.
#pragma once

#include <cstdint>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "base/clock.h"
#include "core/records/vault_item.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QListView;
class QStandardItemModel;
class QStackedWidget;

namespace zelvon {

class QuickAccessController;

class KeyHint final : public QWidget {
    Q_OBJECT
public:
    KeyHint(const QString& keys, const QString& label, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    void setHintEnabled(bool enabled);
    bool hintEnabled() const { return _enabled; }

private:
    QLabel* _keys;
    QLabel* _label;
    bool _enabled = true;
};

class QuickSearchPanel final : public QWidget {
    Q_OBJECT
public:
    QuickSearchPanel(QuickAccessController& controller, QWidget* parent = nullptr);
    ~QuickSearchPanel() override;

    int selected() const { return _selected; }
    const std::vector<VaultItem>& results() const { return _results; }
    QString message() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _placeHints(bool oneRow);
    void _rebuild();
    void _queryChanged(const QString& text);
    void _move(int step);
    void _announceSummary();
    enum class Action { enter, copyUsername, openItem };
    void _run(Action action, const QString& emptyText);
    QString _spoken(int index) const;

    QuickAccessController& _controller;
    QLineEdit* _query;
    QStackedWidget* _area;
    QListView* _list;
    QStandardItemModel* _model;
    QLabel* _empty;
    QLabel* _message;
    KeyHint* _moveHint;
    KeyHint* _enterHint;
    KeyHint* _userHint;
    KeyHint* _openHint;
    KeyHint* _closeHint;
    QGridLayout* _hints;
    bool _oneRow = true;
    std::vector<VaultItem> _results;
    int _total = 0;
    int _selected = 0;
    bool _busy = false;
    QString _lastQuery;
    TimerHandle _announce;
};

class QuickAccessLayer final : public QWidget {
    Q_OBJECT
public:
    QuickAccessLayer(QuickAccessController& controller, QWidget* child, QWidget* parent = nullptr);

    QuickSearchPanel* panel() const { return _panel; }

protected:
    // Escape anywhere in the locked quick-search window closes it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _refresh();

    QuickAccessController& _controller;
    QWidget* _header;
    QStackedWidget* _stack;
    QPointer<QWidget> _child;
    QPointer<QuickSearchPanel> _panel;
    // Where the focus was on the page when quick mode began.
    QPointer<QWidget> _returnFocus;
    std::uint64_t _generation = ~std::uint64_t(0);
};

} // namespace zelvon
