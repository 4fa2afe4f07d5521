// The small layer under remote file work: quoting of every word that goes into a remote command, the sh wrapper,
// the bounded collector of a command's output, the failures of the transfer layer and the sentence shown for
// any failure.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <QByteArray>
#include <QString>

namespace zelvon {

// One word for a POSIX shell, whatever the text holds: the text in single quotes, each "'" written as '\''.
QString shellQuote(const QString& text);
// "sh -c " and the quoted text: every remote command goes through sh.
QString shCommand(const QString& text);

// Holds the tail of a stream that may be long: once more than 32 KiB are held, only the last 16 KiB stay.
class OutputCollector {
public:
    static constexpr qsizetype kLimit = 32768;
    static constexpr qsizetype kKeep = 16384;

    void append(const char* data, qsizetype length);
    void append(const QByteArray& chunk) { append(chunk.constData(), chunk.size()); }
    // The bytes held, decoded as UTF-8 with malformed sequences replaced.
    QString text() const;
    qsizetype size() const { return _bytes.size(); }

private:
    QByteArray _bytes;
};

// A failure of the file layer that carries one sentence.
class FileLayerError : public std::exception {
public:
    explicit FileLayerError(QString message);
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// The transfer stopped because it was cancelled.
class TransferCancelled : public FileLayerError {
public:
    TransferCancelled();
};

// The remote tools cannot be used; the text becomes the session's capability reason.
class ArchiveUnavailable : public FileLayerError {
public:
    using FileLayerError::FileLayerError;
};

// A remote command failed; the text is shown as the transfer's error.
class RemoteCommandFailed : public FileLayerError {
public:
    using FileLayerError::FileLayerError;
};

// A refusal of the SFTP server: its status code and its message (possibly empty).
class SftpStatusError : public std::exception {
public:
    SftpStatusError(int status, QString message);
    int status() const { return _status; }
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    int _status;
    QString _message;
    std::string _what;
};

// How a remote command ended: its exit status (none when the server sent none) and its error output.
struct CommandOutcome {
    std::optional<int> status;
    QString errorText;
};

// The outcome of a command whose error output may carry status lines: every line that begins with the marker is
// taken out of the text; the status is the number after the marker on the last such line (none without one); a
// status 0 gives way to the channel's own status when that is not 0 or missing.
CommandOutcome outcomeWithMarker(std::optional<int> channelStatus, const QString& errorText, const QString& marker);

// Passes for status 0; 126 and 127 raise ArchiveUnavailable; anything else RemoteCommandFailed with the error text
// or a sentence naming the status.
void checkCommandStatus(std::optional<int> status, const QString& errorText);

// The sentence shown for a failure of remote file work.
QString describeFailure(const std::exception_ptr& failure);

// Throws the LocalFileError of a failed call on a local file: the system's sentence for error, naming path.
[[noreturn]] void failLocalFile(const QString& path, int error);
// Writes all of data to a local file descriptor, again after an interruption; fails as failLocalFile.
void writeAllLocal(int fd, const void* data, std::size_t length, const QString& path);

} // namespace zelvon
