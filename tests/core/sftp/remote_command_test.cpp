// The pieces under the file transfers that need no server: quoting for the remote shell, the choice of how data
// moves, the reading of a remote command's status and the sentences shown for failures.
#include <gtest/gtest.h>

#include "core/archive/tar.h"
#include "core/sftp/remote_command.h"
#include "core/sftp/transfer_queue.h"
#include "core/terminal/terminal_transport.h"
#include "support/sshd_fixture.h"

namespace zelvon {
namespace {

TEST(RemoteCommandText, QuotedWordsReachTheShellIntact) {
    const QStringList awkward = {QStringLiteral("plain"),
                                 QStringLiteral("with blank"),
                                 QStringLiteral("it's"),
                                 QStringLiteral("''"),
                                 QStringLiteral("$HOME and `id` and $(id)"),
                                 QStringLiteral("-rf"),
                                 QStringLiteral("line\nbreak"),
                                 QStringLiteral("back\\slash \"double\""),
                                 QStringLiteral("*"),
                                 QString()};
    for (const QString& word : awkward) {
        // The same way a remote command is built: sh runs the text, and the word is one argument of printf.
        QByteArray printed;
        const int status = test::runProgram(
            QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf %s ") + shellQuote(word)}, &printed);
        EXPECT_EQ(status, 0) << word.toStdString();
        EXPECT_EQ(QString::fromUtf8(printed), word);
    }
    EXPECT_EQ(shCommand(QStringLiteral("echo 'x'")), QStringLiteral("sh -c 'echo '\\''x'\\'''"));
}

TEST(RemoteCommandText, OutputCollectorKeepsOnlyTheTail) {
    OutputCollector collector;
    collector.append(QByteArray(OutputCollector::kLimit, 'a'));
    EXPECT_EQ(collector.size(), OutputCollector::kLimit);
    collector.append(QByteArray("tail"));
    EXPECT_EQ(collector.size(), OutputCollector::kKeep);
    EXPECT_TRUE(collector.text().endsWith(QStringLiteral("aaatail")));

    OutputCollector broken;
    broken.append(QByteArray("ok \xff\xfe end"));
    EXPECT_EQ(broken.text(), QStringLiteral("ok \uFFFD\uFFFD end"));
}

TEST(TransferModes, ChoiceFollowsToolsSwitchSizeAndExtension) {
    constexpr std::int64_t justBelow = 4194303;
    constexpr std::int64_t threshold = 4194304;
    struct UploadCase {
        bool archive;
        std::int64_t total;
        bool compress;
        int folders;
        int files;
        const char* name;
        TransferMode expected;
    };
    const UploadCase uploads[] = {
        {true, justBelow, true, 0, 1, "data.bin", TransferMode::sftp},
        {true, threshold, true, 0, 1, "data.bin", TransferMode::gzip},
        {true, 5 * 1024 * 1024, true, 0, 1, "README", TransferMode::gzip},
        {true, 900 * 1024 * 1024, true, 0, 1, "Film.MP4", TransferMode::sftp},
        {true, 0, true, 1, 0, "", TransferMode::archive},
        {true, 10, true, 0, 2, "", TransferMode::archive},
        {true, threshold, false, 1, 3, "", TransferMode::sftp},
        {false, threshold, true, 1, 3, "", TransferMode::sftp},
    };
    for (const UploadCase& c : uploads) {
        EXPECT_EQ(chooseUploadMode(c.archive, c.total, c.compress, c.folders, c.files, QString::fromUtf8(c.name)),
                  c.expected)
            << c.name << " " << c.total;
    }

    EXPECT_EQ(chooseDownloadMode(true, 0, true, true, QStringLiteral("site")), TransferMode::archive);
    EXPECT_EQ(chooseDownloadMode(true, threshold, true, false, QStringLiteral("dump.sql")), TransferMode::gzip);
    EXPECT_EQ(chooseDownloadMode(true, justBelow, true, false, QStringLiteral("dump.sql")), TransferMode::sftp);
    EXPECT_EQ(chooseDownloadMode(true, threshold, true, false, QStringLiteral("backup.tar.GZ")), TransferMode::sftp);
    EXPECT_EQ(chooseDownloadMode(false, threshold, true, true, QStringLiteral("site")), TransferMode::sftp);
    EXPECT_EQ(chooseDownloadMode(true, threshold, false, true, QStringLiteral("site")), TransferMode::sftp);

    EXPECT_TRUE(alreadyCompressed(QStringLiteral("a.WOFF2")));
    EXPECT_FALSE(alreadyCompressed(QStringLiteral("zip")));
    EXPECT_FALSE(alreadyCompressed(QStringLiteral("archive.zip.txt")));
    EXPECT_EQ(transferModeLabel(TransferMode::archive), QStringLiteral("compressed archive"));
}

TEST(RemoteCommandStatus, MarkerLinesAndExitStatusDecideTheOutcome) {
    const QString marker = QStringLiteral("zelvon-tar-exit:");
    struct Case {
        std::optional<int> channel;
        const char* errors;
        std::optional<int> status;
        const char* text;
    };
    const Case cases[] = {
        {0, "zelvon-tar-exit:0\n", 0, ""},
        {0, "tar: x: Cannot open\nzelvon-tar-exit:2\n", 2, "tar: x: Cannot open\n"},
        // tar succeeded but the pipeline's gzip did not: the pipeline's status wins.
        {1, "zelvon-tar-exit:0", 1, ""},
        {std::nullopt, "zelvon-tar-exit:0", std::nullopt, ""},
        // No marker line at all is a failure.
        {0, "something else", std::nullopt, "something else"},
        {0, "zelvon-tar-exit:1\nzelvon-tar-exit: 0 ", 0, ""},
        {0, "zelvon-tar-exit:oops", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const CommandOutcome outcome = outcomeWithMarker(c.channel, QString::fromUtf8(c.errors), marker);
        EXPECT_EQ(outcome.status, c.status) << c.errors;
        EXPECT_EQ(outcome.errorText, QString::fromUtf8(c.text)) << c.errors;
    }

    auto sentenceOf = [](std::optional<int> status, const QString& errors) -> QString {
        try {
            checkCommandStatus(status, errors);
            return QStringLiteral("(passed)");
        } catch (const ArchiveUnavailable& e) {
            return QStringLiteral("unavailable: ") + e.message();
        } catch (const RemoteCommandFailed& e) {
            return e.message();
        }
    };
    EXPECT_EQ(sentenceOf(0, QStringLiteral("warning")), QStringLiteral("(passed)"));
    EXPECT_EQ(sentenceOf(127, {}), QStringLiteral("unavailable: tar and gzip could not be run on this server."));
    EXPECT_EQ(sentenceOf(126, QStringLiteral("denied")),
              QStringLiteral("unavailable: tar and gzip could not be run on this server."));
    EXPECT_EQ(sentenceOf(1, QStringLiteral("  sh: cannot create x: Permission denied\n")),
              QStringLiteral("sh: cannot create x: Permission denied"));
    EXPECT_EQ(sentenceOf(2, QStringLiteral(" \n")), QStringLiteral("The server stopped the transfer (exit 2)."));
    EXPECT_EQ(sentenceOf(std::nullopt, {}), QStringLiteral("The server stopped the transfer."));
}

TEST(RemoteCommandStatus, FailureSentences) {
    auto describe = [](auto failure) { return describeFailure(std::make_exception_ptr(failure)); };
    EXPECT_EQ(describe(SftpStatusError(2, QStringLiteral("No such file"))), QStringLiteral("No such file or folder."));
    EXPECT_EQ(describe(SftpStatusError(3, QStringLiteral("x"))), QStringLiteral("Permission denied."));
    EXPECT_EQ(describe(SftpStatusError(4, QStringLiteral("Failure"))), QStringLiteral("Failure"));
    EXPECT_EQ(describe(SftpStatusError(4, {})), QStringLiteral("The server refused the request."));
    EXPECT_EQ(describe(LocalFileError(QStringLiteral("Nothing to send"))), QStringLiteral("Nothing to send"));
    EXPECT_EQ(describe(LocalFileError(QStringLiteral("Could not open"), QStringLiteral("/tmp/a/b.txt"), EACCES)),
              QStringLiteral("Permission denied (b.txt)"));
    EXPECT_EQ(describe(LocalFileError(QStringLiteral("Not a usable file name here"), QStringLiteral("a:b"))),
              QStringLiteral("Not a usable file name here (a:b)"));
    EXPECT_EQ(describe(TransportException(QStringLiteral("Not connected."))), QStringLiteral("Not connected."));
    EXPECT_EQ(describe(DataFormatError(QStringLiteral("invalid block type"))),
              QStringLiteral("The compressed data was damaged in transit. (invalid block type)"));
    EXPECT_EQ(describe(TarFormatException(QStringLiteral("The archive is damaged."))),
              QStringLiteral("The archive is damaged."));
    EXPECT_EQ(describe(RemoteCommandFailed(QStringLiteral("tar: disk full"))), QStringLiteral("tar: disk full"));
}

} // namespace
} // namespace zelvon
