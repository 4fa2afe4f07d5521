// The import wizard's preview: what the chosen file would bring (counts by kind, what cannot be kept, what looks
// wrong, every planned item), the target vault, what to do with logins already there, and whether cards and
// identities come along. It reads the controller and changes it only through its operations.
#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>

#include "core/app_state/import_controller.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QListView;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class PageBody;

// "Login", "SSH key", "API key or secret", "Secure note", "Authenticator code", "Passkey".
QString importTypeLabel(VaultItemType type);

// The lines of the "Good to know" section for the plan, in their order (the notice first when given).
QStringList importGoodToKnow(const ImportPlan& plan, const std::optional<QString>& notice);
// The lines of the "Warnings" section for the plan.
QStringList importWarningLines(const ImportPlan& plan);

// The planned items of the controller's plan, one row each.
class ImportItemsModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { detailRole = Qt::UserRole + 1, pillsRole, errorPillsRole, dimmedRole, typeRole };

    explicit ImportItemsModel(const ImportController& controller, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // The plan or the mode changed.
    void reload();

private:
    const ImportController& _controller;
    int _rows = 0;
};

// Draws one planned item: the kind's icon, the name and the detail line cut with an ellipsis, the pills at the end.
class ImportItemDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int rowHeight = 52;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ImportPreview final : public QWidget {
    Q_OBJECT
public:
    static constexpr int collapsedWarnings = 6;

    ImportPreview(ImportController& controller, QWidget* parent = nullptr);

    void refresh();

    QPushButton* importButton() const { return _import; }
    QPushButton* startOverButton() const { return _startOver; }
    QComboBox* vaultBox() const { return _vault; }
    QButtonGroup* duplicateButtons() const { return _duplicates; }
    QCheckBox* cardsBox() const { return _cards; }
    QLabel* leftOutLabel() const { return _leftOut; }
    QPushButton* warningsToggle() const { return _warningsToggle; }
    QListView* itemsView() const { return _items; }
    ImportItemsModel* itemsModel() const { return _model; }
    // The texts of the shown pills, the good-to-know lines and the warning lines.
    QStringList pillTexts() const;
    QStringList goodToKnowTexts() const;
    QStringList warningTexts() const;

private:
    void _fillLines(QVBoxLayout* layout, const QStringList& lines, bool warning, int limit);
    void _clear(QVBoxLayout* layout);

    ImportController& _controller;
    PageBody* _body;
    QLabel* _fileLine;
    QWidget* _pills;
    QComboBox* _vault;
    std::vector<QString> _vaultIds;
    QButtonGroup* _duplicates;
    QLabel* _duplicateMeaning;
    QWidget* _cardsRow;
    QCheckBox* _cards;
    QLabel* _cardsText;
    QWidget* _goodTitle;
    QWidget* _good;
    QWidget* _warnTitle;
    QWidget* _warnings;
    QPushButton* _warningsToggle;
    bool _warningsExpanded = false;
    QLabel* _itemsTitle;
    QListView* _items;
    ImportItemsModel* _model;
    QLabel* _leftOut;
    QPushButton* _startOver;
    QPushButton* _import;
};

} // namespace zelvon
