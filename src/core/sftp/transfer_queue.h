// The transfers of a file session: what one upload or download is, and the rules that choose how its data moves
// (plain SFTP file by file, one large file through gzip, or folders and several files as one compressed tar stream).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <QString>

namespace zelvon {

enum class TransferMode { sftp, archive, gzip };
// Queued and running are active; the other three are finished.
enum class TransferState { queued, running, done, failed, cancelled };

// What the transfer list shows for a mode: "SFTP", "compressed archive" or "compressed".
QString transferModeLabel(TransferMode mode);

// Files of 4 MiB and more are worth compressing on the way.
constexpr std::int64_t kCompressThreshold = 4194304;

// Whether the name's extension (after its last ".", compared in lower case) marks already-compressed content.
bool alreadyCompressed(const QString& name);
TransferMode chooseUploadMode(bool archiveAvailable, std::int64_t totalBytes, bool compress, int folderCount,
                              int fileCount, const QString& singleName);
TransferMode chooseDownloadMode(bool archiveAvailable, std::int64_t size, bool compress, bool isDirectory,
                                const QString& name);

// One upload or download; the session changes it, the list shows it.
struct Transfer {
    // A file or folder name, or a count followed by " items".
    QString name;
    bool upload = false;
    // The work, fixed when queued.
    std::function<QCoro::Task<>(std::shared_ptr<Transfer>)> run;
    TransferMode mode = TransferMode::sftp;
    TransferState state = TransferState::queued;
    std::int64_t bytesDone = 0;
    // None for folder downloads.
    std::optional<std::int64_t> bytesTotal;
    std::optional<QString> error;
    // A note shown after success (skipped links or names).
    std::optional<QString> detail;
    // The user or the session asked to stop.
    bool cancelled = false;
    // Closes the remote command's channel while one runs.
    std::function<void()> cancelHook;
    // Mirrors `cancelled` for the work on the connection's thread.
    std::shared_ptr<std::atomic<bool>> cancelSignal = std::make_shared<std::atomic<bool>>(false);

    bool isActive() const { return state == TransferState::queued || state == TransferState::running; }
};

} // namespace zelvon
