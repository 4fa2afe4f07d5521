// Showing an account recovery code once: the code in large groups, copy and save as a text file, the
// confirmation that it was saved, and only then the button that leaves. Also the text-file saving that this
// view and the two-factor recovery codes share.
#pragma once

#include <functional>

#include <QCoroTask>
#include <QFrame>
#include <QString>
#include <QWidget>

#include "base/clock.h"

class QCheckBox;
class QPushButton;

namespace zelvon {

// Today's local date as year-month-day, month and day padded to two digits (2026-03-07).
QString todayStamp(Clock& clock = Clock::defaultClock());

// Asks where to save (one file type "Text" with the extension "txt", confirm button "Save", the suggested
// name), writes the content as UTF-8 there and shows the success message. Cancelling shows nothing; a failure
// shows its sentence as an error and leaves no partial file. Messages are shown only while the view is shown.
QCoro::Task<> saveTextFile(QWidget* context, QString success, QString suggestedName, QString content);

// The text of a saved account recovery code, made on the given day.
QString recoveryCodeFileText(const QString& code, const QString& stamp);

// The code's groups, centred in rows; read by screen readers as one node.
class RecoveryCodeBox final : public QFrame {
    Q_OBJECT
public:
    static constexpr int groupGap = 14;
    static constexpr int rowGap = 10;

    explicit RecoveryCodeBox(const QString& code, QWidget* parent = nullptr);
    QStringList groups() const { return _groups; }
    // The groups of each row for a content width: as few rows as fit, with the groups shared out evenly.
    std::vector<QStringList> rows(int contentWidth) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QFont _groupFont() const;
    int _groupWidth(const QString& group) const;

    QStringList _groups;
};

class RecoveryCodeView final : public QWidget {
    Q_OBJECT
public:
    RecoveryCodeView(const QString& code, const QString& buttonLabel, std::function<void()> onDone,
                     QWidget* parent = nullptr, Clock& clock = Clock::defaultClock());

    bool saved() const { return _saved; }
    bool done() const { return _done; }

private:
    void _refresh();
    void _finish();
    QCoro::Task<> _saveFile();

    QString _code;
    std::function<void()> _onDone;
    Clock& _clock;
    bool _saved = false;
    bool _done = false;
    QCheckBox* _savedBox;
    QPushButton* _finishButton;
};

} // namespace zelvon
