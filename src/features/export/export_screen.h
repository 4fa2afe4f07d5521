// The export page: the format, the vaults and the options of an export, what it will take and leave out, the
// confirmation, the save location and the local password, the paced run with a progress dialog that can cancel
// it, and the result; and importing an encrypted backup again. The state's VaultExport does the work.
#pragma once

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QDate>
#include <QDialog>
#include <QString>

#include "core/export/export_plan.h"
#include "widgets/settings_parts.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class ProgressMilestones;
class SecretField;

// Pushes the export page over the vault screen or the settings that hold the view, and waits until it closes.
QCoro::Task<> openExport(QWidget* context);

// The label of a reason an item is left out.
QString exportReasonLabel(ExportSkip reason);
// The muted summary under the choices. `recorded`: the server records each opening (the demo server does not).
QString exportSummaryText(const ExportPlan& plan, bool recorded = true);
// The confirmation's text before the list of what is left out.
QString exportConfirmText(int count, bool recorded = true);
// The offered file name for the format on the day.
QString exportSuggestedName(ExportFormat format, QDate day);

// The settings card that leads to the export page.
class ExportSettingsCard final : public SettingsCard {
    Q_OBJECT
public:
    explicit ExportSettingsCard(QWidget* parent = nullptr);
    SettingsRow* row() const { return _row; }

private:
    SettingsRow* _row;
};

// Follows the running export; only the page that started it closes it.
class ExportProgressDialog final : public QDialog {
    Q_OBJECT
public:
    ExportProgressDialog(AppState& state, QWidget* parent);

    void refresh();
    // Closes the dialog once the run has answered.
    void finish();
    QProgressBar* bar() const { return _bar; }
    QLabel* countText() const { return _count; }
    QPushButton* cancelButton() const { return _cancel; }

public Q_SLOTS:
    // Tapping beside it or Escape do not dismiss it.
    void reject() override {}

private:
    AppState& _state;
    QProgressBar* _bar;
    QLabel* _count;
    ProgressMilestones* _milestones;
    QPushButton* _cancel;
};

class ExportScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    explicit ExportScreen(AppState& state, QWidget* parent = nullptr);
    ~ExportScreen() override;

    ExportFormat format() const { return _format; }
    void setFormat(ExportFormat format);
    const std::set<QString>& vaultIds() const { return _vaultIds; }
    void setVaultChosen(const QString& vaultId, bool chosen);
    bool includeKeys() const { return _includeKeys; }
    void setIncludeKeys(bool include);
    bool busy() const { return _busy; }
    // The options of the current choices; the keys are never asked for in CSV.
    ExportOptions options() const;

    // The export button: checks, confirms, asks where and for the local password, runs and reports.
    QCoro::Task<> exportNow();
    // The import entry: reads an encrypted backup and adds its items to the personal vault.
    QCoro::Task<> importBackup();

    SecretField* passwordField() const { return _password; }
    SecretField* passwordAgainField() const { return _passwordAgain; }
    QLabel* summary() const { return _summary; }
    QPushButton* exportButton() const { return _export; }
    QCheckBox* includeKeysBox() const { return _keys; }
    SettingsRow* importRow() const { return _importRow; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refresh();
    void _rebuildVaults();

    AppState& _state;
    ExportFormat _format = ExportFormat::encrypted;
    std::set<QString> _vaultIds;
    bool _includeKeys = false;
    bool _busy = false;
    QString _vaultsShown;

    QButtonGroup* _formats;
    QWidget* _plainWarning;
    QWidget* _passwordSection;
    SecretField* _password;
    SecretField* _passwordAgain;
    QVBoxLayout* _vaultRows;
    std::vector<std::pair<QString, QCheckBox*>> _vaultBoxes;
    QWidget* _keysRow;
    QCheckBox* _keys;
    QLabel* _summary;
    QLabel* _csvNote;
    QPushButton* _export;
    SettingsRow* _importRow;
};

} // namespace zelvon
