// Saving a short text as a file the user places: the save-location dialog behind a seam that tests replace, and
// a writer that never leaves a partial file and never lets anyone but the user read what it wrote.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <QCoroTask>
#include <QString>

class QWidget;

namespace zelvon {

// Asking the user where to save.
class SaveLocationPicker {
public:
    virtual ~SaveLocationPicker() = default;

    // What the dialog offers: one accepted file type (its label and extension without the dot), the confirm
    // button's label and the suggested file name.
    struct Request {
        QString typeLabel;
        QString extension;
        QString confirmLabel;
        QString suggestedName;
    };

    // The chosen path exactly as the dialog gives it, or nothing when the user cancels.
    virtual QCoro::Task<std::optional<QString>> chooseSaveLocation(QWidget* parent, Request request) = 0;

    // The picker in use: the native dialog, unless another was installed.
    static SaveLocationPicker& current();
    // Installs the picker in use (null goes back to the native dialog). Not owned.
    static void setCurrent(SaveLocationPicker* picker);
};

// The toolkit's save dialog (the desktop's native one where the platform offers it), window-modal over the
// parent's window and awaited.
class NativeSaveLocationPicker final : public SaveLocationPicker {
public:
    QCoro::Task<std::optional<QString>> chooseSaveLocation(QWidget* parent, Request request) override;
};

// A file that could not be written; its message is the sentence for the user.
class TextFileError : public std::runtime_error {
public:
    explicit TextFileError(const QString& message);
    const QString& message() const { return _message; }

private:
    QString _message;
};

inline constexpr const char* kUnusableLocationSentence = "That location cannot be used. Choose a new file name.";
inline constexpr const char* kFileNotCreatedSentence = "The file could not be created there.";
inline constexpr const char* kFileNotSavedSentence = "The file could not be saved.";

// Writes the bytes to the path: into a new temporary file (mode 0600) in the same folder, synced, then renamed
// over the path, so the path holds either its old content or all of the new, and the file is the user's alone
// whatever the umask. A link, a folder or any other non-regular file at the path is refused with
// kUnusableLocationSentence and left alone; a temporary file that cannot be made fails with
// kFileNotCreatedSentence; a failed write, sync or rename with kFileNotSavedSentence, after the temporary file
// is removed. The content is overwritten with zeros once written, also on failure. Blocking: run it off the UI
// thread.
void writePrivateTextFile(const QString& path, std::string& content);

} // namespace zelvon
