// The import page: a wizard over one ImportController that shows the step the controller is at (choosing the
// source and the file, the preview, the progress, the summary), asks for the password of a protected file, and
// will not close while an import runs.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "core/app_state/import_controller.h"
#include "widgets/settings_parts.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace zelvon {

class ImportPreview;
class ImportProgressView;
class ImportSummaryView;
class LiveRegion;
class SecretField;

// Pushes the import page over the vault screen or the settings that hold the view, and waits until it closes.
QCoro::Task<> openImport(QWidget* context);

// Asks for the password of a protected export; answers it, or nothing when cancelled. The field is emptied when
// the dialog closes.
class ImportPasswordDialog final : public QDialog {
    Q_OBJECT
public:
    ImportPasswordDialog(bool lastWasWrong, QWidget* parent);
    ~ImportPasswordDialog() override;

    SecretField* field() const { return _field; }
    QLabel* errorLabel() const { return _error; }
    QPushButton* openButton() const { return _open; }
    // The text once submitted; taking it leaves the dialog without a copy.
    QString takeAnswer() { return std::exchange(_answer, QString()); }

protected:
    void done(int result) override;

private:
    void _submit();

    SecretField* _field;
    QLabel* _error;
    QPushButton* _open;
    QString _answer;
};

class ImportScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    explicit ImportScreen(AppState& state, QWidget* parent = nullptr, ImportControllerOptions options = {});
    ~ImportScreen() override;

    ImportController& controller() const { return *_controller; }
    bool canLeave() const override;
    // "source", "preview", "running" or "summary": the view shown.
    QString shownStep() const;
    bool passwordDialogOpen() const { return _passwordOpen; }

    // The button: picks a file for the chosen source and loads it.
    QCoro::Task<> pickFile();

    ImportPreview* preview() const { return _preview; }
    ImportProgressView* progressView() const { return _progress; }
    ImportSummaryView* summaryView() const { return _summary; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _refresh();
    // The view for the controller's step.
    QString _stepToShow() const;
    void _refreshSource();
    QCoro::Task<> _askPassword();

    ImportController* _controller;
    bool _passwordOpen = false;
    QStackedWidget* _steps;
    QWidget* _source;
    QLabel* _interrupted;
    QButtonGroup* _choices;
    std::vector<QLabel*> _choiceTexts;
    QLabel* _error;
    LiveRegion* _errorRegion;
    QPushButton* _choose;
    QWidget* _reading;
    ImportPreview* _preview;
    ImportProgressView* _progress;
    ImportSummaryView* _summary;
};

} // namespace zelvon
