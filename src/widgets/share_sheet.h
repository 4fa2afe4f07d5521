// Where an item lives: the sheet in which the target vault of a share is chosen, and the badge that names an
// item's vault and how many people it reaches.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QDialog>
#include <QString>
#include <QWidget>

class QLabel;
class QListWidget;

namespace zelvon {

class AppState;
class Pill;

// The vaults the user can save into, one row each; choosing a row closes the sheet with that vault's id.
class VaultPickerDialog final : public QDialog {
    Q_OBJECT
public:
    static constexpr int maxWidth = 560;

    VaultPickerDialog(AppState& state, const QString& currentVaultId, const QString& title, QWidget* parent);
    QListWidget* list() const { return _list; }
    // The chosen vault's id once a row was chosen.
    const std::optional<QString>& chosen() const { return _chosen; }

private:
    std::optional<QString> _chosen;
    QListWidget* _list;
};

// Answers the chosen vault id, or nothing when the sheet is dismissed.
QCoro::Task<std::optional<QString>> showVaultPicker(QWidget* context, QString currentVaultId, QString title);

// The pill naming the vault and its audience; follows the state.
class VaultBadge final : public QWidget {
    Q_OBJECT
public:
    explicit VaultBadge(const QString& vaultId, QWidget* parent = nullptr);
    // What the pill reads.
    QString text() const;

private:
    void refresh();

    QString _vaultId;
    Pill* _pill = nullptr;
};

} // namespace zelvon
