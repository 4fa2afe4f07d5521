/*
 * Asks the user for file paths, reads a picked password export into memory, and opens a page and
 * waits until it is gone. A pick runs from pickImportFile through chooseFile, which asks the
 * installed chooser or else a QFileDialog, to an offThread job that returns the bytes and the bare
 * file name. The chooser is the one piece of state kept here. The styling helpers read the current
 * theme at the moment they are called.
 */
#include "widgets/transfer_files.h"

#include <chrono>
#include <stdexcept>

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QPointer>
#include <QStandardPaths>

#include "base/counted_words.h"
#include "base/worker_outcome.h"
#include "core/app_state/import_controller.h"
#include "widgets/app_scope.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Built on first use and empty until setFileChooser fills it; an empty std::function tests false,
// which is how chooseFile knows to show a dialog.
FileChooser& transferFileChooser() {
    static FileChooser chooser;
    return chooser;
}

QString transferTooLargeSentence() {
    return QStringLiteral("That file is too large to be a password export.");
}

} // namespace

void setFileChooser(FileChooser chooser) {
    transferFileChooser() = std::move(chooser);
}

QCoro::Task<std::optional<QString>> chooseFile(QWidget* context, FileChoice choice) {
    if (transferFileChooser())
        co_return transferFileChooser()(choice);

    QStringList patterns;
    for (const QString& extension : choice.extensions)
        patterns << QStringLiteral("*.") + extension;
    auto* dialog = new QFileDialog(context ? context->window() : nullptr);
    // The dialog is a child of the context's window and is destroyed with it, possibly while the
    // coroutine waits; this pointer then reads null.
    QPointer<QFileDialog> alive = dialog;
    dialog->setObjectName(QStringLiteral("transferFileDialog"));
    dialog->setAcceptMode(choice.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(choice.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Qt reads the patterns between the brackets: the label "Password export" with csv and json
    // gives "Password export (*.csv *.json)".
    dialog->setNameFilter(choice.filterLabel + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                          QStringLiteral(")"));
    dialog->setLabelText(QFileDialog::Accept, choice.confirmLabel);
    if (choice.save) {
        // Qt appends this suffix to a typed name that has none, so the first extension in the list
        // is the one that counts.
        if (!choice.extensions.isEmpty())
            dialog->setDefaultSuffix(choice.extensions.front());
        // A bare name is offered in the user's documents, not in the program's working folder.
        QString suggested = choice.suggestedName;
        // An absolute suggestion skips this and keeps its own folder.
        if (!suggested.isEmpty() && QFileInfo(suggested).isRelative()) {
            QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
            // Qt answers an empty string when it can determine no documents folder.
            if (folder.isEmpty())
                folder = QDir::homePath();
            dialog->setDirectory(folder);
            suggested = QDir(folder).filePath(suggested);
        }
        dialog->selectFile(suggested);
    }
    dialog->setWindowModality(Qt::WindowModal);
    // Returns at once and blocks input to the parent window alone; the wait happens at the
    // co_await below, with -1 meaning no time limit.
    dialog->open();
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    if (!alive)
        co_return std::nullopt;
    std::optional<QString> path;
    if (result == QDialog::Accepted && !alive->selectedFiles().isEmpty())
        path = alive->selectedFiles().front();
    // Deletion is left to the event loop, because the coroutine may have been resumed from inside
    // the dialog's own finished signal.
    alive->deleteLater();
    co_return path;
}

QStringList importFileExtensions(const std::optional<ImportSource>& source, const ImporterRegistry& registry) {
    if (source)
        return source->extensions();
    // The first reader to name an extension fixes its place: readers with csv, json and json, xml
    // give csv, json, xml, txt.
    QStringList out;
    for (const ImporterPtr& reader : registry.importers())
        for (const QString& extension : reader->extensions())
            if (!out.contains(extension))
                out.append(extension);
    if (!out.contains(QStringLiteral("txt")))
        out.append(QStringLiteral("txt"));
    return out;
}

QCoro::Task<std::optional<PickedImportFile>> pickImportFile(QWidget* context, std::optional<ImportSource> source) {
    FileChoice choice;
    choice.filterLabel = source ? source->label : QStringLiteral("Password export");
    choice.extensions = importFileExtensions(source);
    choice.confirmLabel = QStringLiteral("Choose");
    auto choosing = chooseFile(context, choice);
    const std::optional<QString> path = co_await choosing;
    if (!path)
        co_return std::nullopt;
    const QString file = *path;
    // The job captures its own copy of the path and touches no widget, as widgets belong to the
    // main thread.
    auto reading = offThread<PickedImportFile>([file] {
        QFile in(file);
        // The size is looked at before a byte is read.
        if (QFileInfo(file).size() > kImportMaxFileBytes)
            throw ImportFormatException(transferTooLargeSentence());
        if (!in.open(QIODevice::ReadOnly))
            throw std::runtime_error("the file could not be opened");
        PickedImportFile picked;
        picked.bytes.resize(static_cast<std::size_t>(in.size()));
        const qint64 got = in.read(reinterpret_cast<char*>(picked.bytes.data()), in.size());
        // A short read, for instance of a file that shrank after its size was taken, fails as a
        // whole; the part already read is wiped first, since it may hold passwords.
        if (got != in.size()) {
            wipe(picked.bytes);
            throw std::runtime_error("the file could not be read");
        }
        picked.name = QFileInfo(file).fileName();
        return picked;
    });
    PickedImportFile picked = co_await reading;
    co_return picked;
}

void transferHighlightCard(QFrame* card) {
    const Theme& theme = currentTheme();
    const QString name = card->objectName();
    // The card needs its object name before this call. Selecting by name keeps the background off
    // the labels inside, because QLabel is itself a QFrame. The colours are written in as values,
    // so a change of theme needs another call.
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: none; } QFrame#%1 QLabel { color: %3; }")
                            .arg(name, theme.color(ColorRole::primaryContainer).name(),
                                 theme.color(ColorRole::onPrimaryContainer).name()));
}

void transferSegmentStyle(QWidget* segments) {
    const Theme& theme = currentTheme();
    segments->setStyleSheet(QStringLiteral("QPushButton:checked { background: %1; color: %2; }")
                                .arg(theme.color(ColorRole::secondaryContainer).name(),
                                     theme.color(ColorRole::onSecondaryContainer).name()));
}

QString transferPlural(long long count, const QString& word, const QString& plural) {
    return countedWords(count, word, plural);
}

QString transferPlural(long long count, const char* word, const char* plural) {
    return transferPlural(count, QString::fromUtf8(word), plural ? QString::fromUtf8(plural) : QString());
}

// Completes when the page is destroyed, not when it asks to close. Without a context it ends
// before makePage is called.
QCoro::Task<> openTransferPage(QWidget* context, std::function<SettingsSubPage*(AppState& state)> makePage) {
    if (!context)
        co_return;
    AppState& state = AppScope::read(context);
    SettingsSubPage* page = makePage(state);
    if (PageStack* stack = PageStack::of(context)) {
        QPointer<PageStack> alive = stack;
        QObject::connect(page, &SettingsSubPage::closeRequested, stack, [alive, page] {
            if (alive)
                alive->popPage(page);
        });
        // The stack hands the focus to the page's first control.
        stack->pushPage(page);
        auto closing = qCoro(page, &QObject::destroyed, std::chrono::milliseconds(-1));
        co_await closing;
        co_return;
    }
    auto opening = openSettingsPage(context, page);
    co_await opening;
}

} // namespace zelvon
