/*
 * Quotes remote commands, keeps the tail of their output, and turns the way a command or a
 * transfer ended into an exception or a sentence to show. outcomeWithMarker settles which exit
 * status counts and cleans the error text; its two results are what checkCommandStatus takes and
 * judges. describeFailure stands at the other end and puts a caught failure into words, whichever
 * layer threw it. The functions share no state; only OutputCollector holds data between calls.
 */
#include "core/sftp/remote_command.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <QStringDecoder>
#include <QStringList>

#include "core/archive/tar.h"
#include "core/ssh/ssh_client.h"
#include "core/terminal/terminal_transport.h"

namespace zelvon {

// it's becomes 'it'\''s': the quoting closes, an escaped quote follows, and the quoting opens
// again. An empty text becomes '', which is still one word.
QString shellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Words quoted inside the text are quoted a second time here, so that the login shell hands sh the
// whole text as one argument.
QString shCommand(const QString& text) {
    return QStringLiteral("sh -c ") + shellQuote(text);
}

void OutputCollector::append(const char* data, qsizetype length) {
    if (length <= 0)
        return;
    _bytes.append(data, length);
    // Cutting to half the limit leaves room for another 16 KiB before the next copy. The cut may
    // fall inside a UTF-8 character; text() then begins with a replacement character.
    if (_bytes.size() > kLimit)
        _bytes = _bytes.right(kKeep);
}

QString OutputCollector::text() const {
    // QString::fromUtf8 replaces malformed sequences with U+FFFD.
    return QString::fromUtf8(_bytes);
}

// _message is declared before _what, so _what is built from the stored text and not from the moved
// parameter.
FileLayerError::FileLayerError(QString message)
    : _message(std::move(message))
    , _what(_message.toStdString()) {}

TransferCancelled::TransferCancelled()
    : FileLayerError(QStringLiteral("Cancelled")) {}

SftpStatusError::SftpStatusError(int status, QString message)
    : _status(status)
    , _message(std::move(message))
    , _what(_message.toStdString()) {}

CommandOutcome outcomeWithMarker(std::optional<int> channelStatus, const QString& errorText, const QString& marker) {
    QStringList kept;
    std::optional<QString> lastMark;
    for (const QString& line : errorText.split(QLatin1Char('\n'))) {
        if (line.startsWith(marker))
            lastMark = line.mid(marker.size());
        else
            kept.append(line);
    }
    CommandOutcome outcome;
    outcome.errorText = kept.join(QLatin1Char('\n'));
    if (lastMark) {
        bool ok = false;
        // trimmed() also takes off a carriage return. A last mark that is no number leaves the
        // status empty, even when an earlier mark held one.
        const int value = lastMark->trimmed().toInt(&ok);
        if (ok)
            outcome.status = value;
    }
    // Mark 0 with channel status 1 gives 1, and mark 0 without a channel status gives none; mark 2
    // with channel status 0 stays 2.
    if (outcome.status && *outcome.status == 0 && (!channelStatus || *channelStatus != 0))
        outcome.status = channelStatus;
    return outcome;
}

void checkCommandStatus(std::optional<int> status, const QString& errorText) {
    if (status && *status == 0)
        return;
    // The shell's own codes for a program that cannot be executed (126) or was not found (127).
    // Tested before the error text, which would otherwise turn them into an ordinary failure.
    if (status && (*status == 126 || *status == 127))
        throw ArchiveUnavailable(QStringLiteral("tar and gzip could not be run on this server."));
    const QString trimmed = errorText.trimmed();
    if (!trimmed.isEmpty())
        throw RemoteCommandFailed(trimmed);
    QString sentence = QStringLiteral("The server stopped the transfer");
    if (status)
        sentence += QStringLiteral(" (exit ") + QString::number(*status) + QLatin1Char(')');
    throw RemoteCommandFailed(sentence + QLatin1Char('.'));
}

void failLocalFile(const QString& path, int error) {
    throw LocalFileError(QString::fromUtf8(std::strerror(error)), path, error);
}

void writeAllLocal(int fd, const void* data, std::size_t length, const QString& path) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(fd, next, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failLocalFile(path, errno);
        }
        // write may take only part of the data; the loop goes on behind what was taken.
        next += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Rethrows the failure to sort it by type. The FileLayerError clause also takes the classes
// derived from it.
QString describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SftpStatusError& e) {
        if (e.status() == 2)
            return QStringLiteral("No such file or folder.");
        if (e.status() == 3)
            return QStringLiteral("Permission denied.");
        return e.message().isEmpty() ? QStringLiteral("The server refused the request.") : e.message();
    } catch (const LocalFileError& e) {
        QString text = e.osMessage().isEmpty() ? e.message() : e.osMessage();
        if (!e.path().isEmpty()) {
            QString name = e.path();
            // "/srv/data/" is shown as "data"; a path without a slash is shown whole.
            while (name.size() > 1 && name.endsWith(QLatin1Char('/')))
                name.chop(1);
            name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
            text += QStringLiteral(" (") + name + QLatin1Char(')');
        }
        return text;
    } catch (const DataFormatError& e) {
        return QStringLiteral("The compressed data was damaged in transit. (") + e.message() + QLatin1Char(')');
    } catch (const FileLayerError& e) {
        return e.message();
    } catch (const TarFormatException& e) {
        return e.message();
    } catch (...) {
        return sshFailureText(failure);
    }
}

} // namespace zelvon
