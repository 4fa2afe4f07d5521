// The file an export writes into. Nothing is written at the chosen path until the export is complete: the pieces go
// into a new private temporary file beside it (mode 0600, made with O_EXCL and O_NOFOLLOW, so it can be neither an
// existing file nor a link planted there), and only a successful close renames it over the path. A discarded export
// deletes only its own temporary file, so an earlier file at the path survives a cancelled or failed export
// byte for byte. An update's installer is downloaded the same way.
#pragma once

#include <string>

#include <QString>

#include "base/bytes.h"

namespace zelvon {

inline constexpr const char* kExportLocationUnusableSentence = "That location cannot be used. Choose a new file name.";
inline constexpr const char* kExportFileNotCreatedSentence = "The file could not be created there.";
inline constexpr const char* kExportFileClosedSentence = "The export file is closed.";

// The one refusal of the export file, with the sentence for the user.
class ExportFileError : public std::exception {
public:
    explicit ExportFileError(QString message);
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

class ExportFile {
public:
    // Refuses a path that is a symbolic link, a directory or anything else that is not a regular file
    // (kExportLocationUnusableSentence), and fails with kExportFileNotCreatedSentence when the temporary file
    // cannot be made beside it. Touches nothing at the path.
    static ExportFile create(const QString& path);
    // The same with the temporary file at a path of the caller's choosing (beside the path): refused with
    // kExportFileNotCreatedSentence when anything, a link included, is there already.
    static ExportFile create(const QString& path, const QString& temporaryPath);

    ExportFile(ExportFile&& other) noexcept;
    ExportFile& operator=(ExportFile&&) = delete;
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    // An export file that was neither closed nor discarded is discarded.
    ~ExportFile();

    const QString& path() const { return _path; }
    // The temporary file the pieces go to until close.
    const QString& temporaryPath() const { return _temporaryPath; }
    bool closed() const { return _closed; }

    // Appends the text (UTF-8) and then overwrites it with zeros, also when the write fails. Fails with
    // ExportFileError kExportFileClosedSentence after close or discard; a failure of the disk is a
    // std::system_error.
    void write(std::string& text);
    // Appends bytes that are not secret, as they are; fails as above.
    void write(ByteView bytes);
    // Flushes the file to the disk, closes it and renames it over the path; only the first call acts. When that
    // fails the temporary file is deleted and the failure (std::system_error) passed on.
    void close();
    // Closes and deletes the temporary file, ignoring every failure. Never touches the path itself.
    void discard() noexcept;

private:
    ExportFile(QString path, QString temporaryPath, int descriptor);

    QString _path;
    QString _temporaryPath;
    int _descriptor = -1;
    bool _closed = false;
};

} // namespace zelvon
