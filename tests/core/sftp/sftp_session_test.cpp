// File sessions against a real OpenSSH server on 127.0.0.1: the host-key question, listings and folder operations,
// transfers in every mode (checked byte for byte with sha256sum), cancellation, and failures of remote commands.
// The server runs on this machine, so the "remote" folders are temporary folders here.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <random>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/sftp/sftp_session.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace zelvon {
namespace {

using test::processEventsUntil;
using test::runTask;
using test::SshdFixture;
using test::SshdSuite;
using test::startTask;

constexpr auto kTransferLimit = std::chrono::seconds(120);

QCoro::Task<std::optional<VaultItem>> answerSftpItem(std::optional<VaultItem> item) {
    co_return item;
}

QCoro::Task<> rememberPin(std::shared_ptr<std::vector<QString>> saved, QString line) {
    saved->push_back(line);
    co_return;
}

VaultItem sftpKeyItem(const QString& privateKey) {
    VaultItem item;
    item.id = QStringLiteral("key1");
    item.type = VaultItemType::sshKey;
    item.name = QStringLiteral("Deploy key");
    item.privateKey = SecretText(privateKey);
    item.secretsLoaded = true;
    return item;
}

VaultItem sftpLoginItem(const QString& password) {
    VaultItem item;
    item.id = QStringLiteral("login1");
    item.type = VaultItemType::login;
    item.name = QStringLiteral("Login");
    item.password = SecretText(password);
    item.secretsLoaded = true;
    return item;
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Log-like text that compresses the way real files do.
QByteArray textBytes(qsizetype size, unsigned seed) {
    std::mt19937 random(seed);
    QByteArray out;
    out.reserve(size + 128);
    while (out.size() < size) {
        out += "2026-12-15 00:00:" + QByteArray::number(random() % 60) + " GET /items/" + QByteArray::number(random()) +
               " 200 " + QByteArray::number(random() % 900) + "ms\n";
    }
    out.truncate(size);
    return out;
}

// Bytes that do not compress.
QByteArray noiseBytes(qsizetype size) {
    QFile source(QStringLiteral("/dev/urandom"));
    EXPECT_TRUE(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QByteArray out = source.read(size);
    EXPECT_EQ(out.size(), size);
    return out;
}

// Every file below the folder by relative path with its sha256sum digest, and every folder with "/" as its digest.
std::map<QString, QString> treeDigests(const QString& root) {
    std::map<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = QDir(root).relativeFilePath(path);
        if (info.isSymLink()) {
            out[relative] = QStringLiteral("link");
        } else if (info.isDir()) {
            out[relative] = QStringLiteral("/");
        } else {
            QByteArray printed;
            const int status = test::runProgram(QStringLiteral("sha256sum"), {QStringLiteral("--"), path}, &printed);
            EXPECT_EQ(status, 0);
            // A name with a line break makes sha256sum escape the line and start it with a backslash.
            if (printed.startsWith('\\'))
                printed.remove(0, 1);
            out[relative] = QString::fromLatin1(printed.left(64));
        }
    }
    return out;
}

class SftpServerTest : public SshdSuite {
protected:
    static void SetUpTestSuite() {
        SshdSuite::SetUpTestSuite();
        if (sshd)
            userKey = new QString(sshd->addUserKey(QStringLiteral("id_files")));
    }
    static void TearDownTestSuite() {
        SshdSuite::TearDownTestSuite();
        delete userKey;
        userKey = nullptr;
    }
    void SetUp() override {
        SshdSuite::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(remote.isValid());
        ASSERT_TRUE(local.isValid());
    }

    static Server server(const QString& user, bool pinned = true) {
        Server entry{.id = QStringLiteral("srv1"),
                     .name = QStringLiteral("web"),
                     .host = QStringLiteral("127.0.0.1"),
                     .port = sshd->port(),
                     .username = user,
                     .keyItemId = QStringLiteral("key1")};
        if (pinned)
            entry.hostKeyFingerprint = sshd->hostKeyPinLine();
        return entry;
    }

    std::unique_ptr<SftpSession> makeSession(const Server& entry, std::optional<VaultItem> item = std::nullopt) {
        const VaultItem signIn = item ? *item : sftpKeyItem(*userKey);
        auto session = std::make_unique<SftpSession>(
            [entry, signIn](HostKeyVerifier verifier) {
                return SshConnector(
                    entry, [signIn] { return answerSftpItem(signIn); }, std::move(verifier));
            },
            [saved = savedPins](QString line) { return rememberPin(saved, std::move(line)); }, entry);
        return session;
    }

    // A connected session whose capability probe has answered.
    std::unique_ptr<SftpSession> connected(std::optional<VaultItem> item = std::nullopt,
                                           std::optional<QString> user = std::nullopt) {
        auto session = makeSession(server(user.value_or(sshd->currentUser())), item);
        runTask(session->connect());
        EXPECT_EQ(session->status(), FilesStatus::connected) << session->error().value_or(QString()).toStdString();
        EXPECT_TRUE(processEventsUntil([&] { return session->capabilities().has_value(); }));
        return session;
    }

    static void waitFor(const std::shared_ptr<Transfer>& transfer) {
        ASSERT_TRUE(processEventsUntil([&] { return !transfer->isActive(); }, kTransferLimit)) << "transfer stuck";
    }

    static std::optional<RemoteEntry> entryNamed(const SftpSession& session, const QString& name) {
        for (const RemoteEntry& entry : session.entries())
            if (entry.name == name)
                return entry;
        return std::nullopt;
    }

    static QString* userKey;
    std::shared_ptr<std::vector<QString>> savedPins = std::make_shared<std::vector<QString>>();
    QTemporaryDir remote;
    QTemporaryDir local;
};

QString* SftpServerTest::userKey = nullptr;

TEST_F(SftpServerTest, AsksAboutTheHostKeyThenBrowses) {
    auto session = makeSession(server(sshd->currentUser(), false));
    int notifications = 0;
    QObject::connect(session.get(), &SftpSession::changed, [&] { ++notifications; });
    auto connecting = startTask(session->connect());
    ASSERT_TRUE(processEventsUntil([&] { return session->hostKeyQuestion().has_value(); }));
    EXPECT_EQ(hostKeyPinLine(session->hostKeyQuestion()->keyType, session->hostKeyQuestion()->fingerprint),
              sshd->hostKeyPinLine());
    EXPECT_FALSE(session->hostKeyQuestion()->previous);
    EXPECT_EQ(session->status(), FilesStatus::connecting);
    session->answerHostKey(true);
    ASSERT_TRUE(processEventsUntil([&] { return connecting->done; }));
    EXPECT_EQ(session->status(), FilesStatus::connected);
    EXPECT_FALSE(session->hostKeyQuestion());
    EXPECT_EQ(*savedPins, std::vector<QString>{sshd->hostKeyPinLine()});
    EXPECT_EQ(session->server().hostKeyFingerprint, sshd->hostKeyPinLine());
    EXPECT_EQ(session->directory(), QDir::homePath());
    ASSERT_TRUE(processEventsUntil([&] { return session->capabilities().has_value(); }));
    EXPECT_EQ(*session->capabilities(), RemoteCapabilities::available());
    EXPECT_GT(notifications, 3);

    // Folders first, then files; names compared in lower case; links marked and judged by their target.
    const QString root = remote.path();
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("b/inside")));
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("Delta/deeper")));
    writeBytes(root + QStringLiteral("/Delta/deeper/f"), "x");
    writeBytes(root + QStringLiteral("/b/in-b.txt"), "in b");
    writeBytes(root + QStringLiteral("/a.txt"), "abc");
    writeBytes(root + QStringLiteral("/C.txt"), "cc");
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/b"), root + QStringLiteral("/link-to-b")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/no/such/target"), root + QStringLiteral("/gone")));
    runTask(session->openFolder(root));
    ASSERT_FALSE(session->listError()) << session->listError()->toStdString();
    EXPECT_EQ(session->directory(), root);
    QStringList names;
    for (const RemoteEntry& entry : session->entries())
        names << entry.name;
    EXPECT_EQ(names, (QStringList{QStringLiteral("b"), QStringLiteral("Delta"), QStringLiteral("link-to-b"),
                                  QStringLiteral("a.txt"), QStringLiteral("C.txt"), QStringLiteral("gone")}));
    const RemoteEntry linkToFolder = *entryNamed(*session, QStringLiteral("link-to-b"));
    EXPECT_TRUE(linkToFolder.isDirectory && linkToFolder.isLink);
    EXPECT_FALSE(linkToFolder.size);
    EXPECT_EQ(linkToFolder.path, root + QStringLiteral("/link-to-b"));
    const RemoteEntry dangling = *entryNamed(*session, QStringLiteral("gone"));
    EXPECT_TRUE(dangling.isLink && !dangling.isDirectory);
    EXPECT_EQ(dangling.size, std::int64_t(QByteArray("/no/such/target").size()));
    EXPECT_EQ(entryNamed(*session, QStringLiteral("a.txt"))->size, 3);
    EXPECT_TRUE(entryNamed(*session, QStringLiteral("a.txt"))->modified);

    runTask(session->openFolder(linkToFolder.path));
    EXPECT_EQ(session->entries().size(), 2u);
    runTask(session->openFolder(root + QStringLiteral("/missing")));
    EXPECT_EQ(session->listError(), QStringLiteral("No such file or folder."));
    EXPECT_EQ(session->directory(), linkToFolder.path) << "a failed listing keeps the folder on show";
    runTask(session->openFolder(QStringLiteral("/")));
    runTask(session->up());
    EXPECT_EQ(session->directory(), QStringLiteral("/"));
    EXPECT_FALSE(session->listError());

    // Folder operations.
    runTask(session->openFolder(root));
    runTask(session->makeDirectory(QStringLiteral("new 'one'")));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/new 'one'")).isDir());
    EXPECT_THROW(runTask(session->makeDirectory(QStringLiteral("new 'one'"))), SftpStatusError);
    runTask(session->rename(*entryNamed(*session, QStringLiteral("a.txt")), QStringLiteral("renamed $x.txt")));
    EXPECT_TRUE(entryNamed(*session, QStringLiteral("renamed $x.txt")));
    runTask(session->remove(
        {*entryNamed(*session, QStringLiteral("link-to-b")), *entryNamed(*session, QStringLiteral("Delta"))}));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Delta")));
    EXPECT_FALSE(QFileInfo(root + QStringLiteral("/link-to-b")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/b/in-b.txt"))) << "only the link goes, not its target";
    EXPECT_FALSE(entryNamed(*session, QStringLiteral("Delta")));
    session->dispose();
}

TEST_F(SftpServerTest, TransfersAreByteIdenticalInEveryMode) {
    // A folder with awkward names and a large file in it, and a large single file.
    const QString source = local.path() + QStringLiteral("/out");
    const QString tree = source + QStringLiteral("/Site 'dir' $1");
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/sub \"q\"/empty dir")));
    const QStringList awkward = {QStringLiteral("plain.txt"), QStringLiteral("with space.txt"),
                                 QStringLiteral("it's.txt"),  QStringLiteral("line\nbreak.txt"),
                                 QStringLiteral("$HOME.txt"), QStringLiteral("-dash.txt"),
                                 QStringLiteral(".hidden"),   QStringLiteral("caf\u00e9.txt")};
    unsigned seed = 1;
    for (const QString& name : awkward) {
        writeBytes(tree + QLatin1Char('/') + name, textBytes(1000 + 37 * seed, seed));
        ++seed;
    }
    writeBytes(tree + QStringLiteral("/sub \"q\"/big.log"), textBytes(5 * 1024 * 1024 + 11, 99));
    writeBytes(tree + QStringLiteral("/sub \"q\"/empty"), QByteArray());
    // Blocks that do not shrink are sent stored inside the gzip stream.
    writeBytes(tree + QStringLiteral("/sub \"q\"/noise.bin"), noiseBytes(6 * 1024 * 1024 + 3));
    const QString bigName = QStringLiteral("big 'data'.bin");
    writeBytes(source + QLatin1Char('/') + bigName, textBytes(6 * 1024 * 1024 + 5, 7));
    const auto expectedTree = treeDigests(tree);
    const auto expectedBig = treeDigests(source)[bigName];

    struct Case {
        bool compress;
        TransferMode folderMode;
        TransferMode fileMode;
    };
    for (const Case& c :
         {Case{false, TransferMode::sftp, TransferMode::sftp}, Case{true, TransferMode::archive, TransferMode::gzip}}) {
        SCOPED_TRACE(c.compress ? "compressed" : "plain");
        auto session = connected();
        session->setCompress(c.compress);
        const QString destination = remote.path() + (c.compress ? QStringLiteral("/z") : QStringLiteral("/p"));
        ASSERT_TRUE(QDir().mkpath(destination));
        runTask(session->openFolder(destination));

        auto folderUp = session->upload({tree});
        auto fileUp = session->upload({source + QLatin1Char('/') + bigName});
        EXPECT_EQ(folderUp->name, QStringLiteral("Site 'dir' $1"));
        EXPECT_EQ(session->transfers().front(), fileUp) << "newest first";
        waitFor(folderUp);
        waitFor(fileUp);
        EXPECT_EQ(folderUp->state, TransferState::done) << folderUp->error.value_or(QString()).toStdString();
        EXPECT_EQ(fileUp->state, TransferState::done) << fileUp->error.value_or(QString()).toStdString();
        EXPECT_EQ(folderUp->mode, c.folderMode);
        EXPECT_EQ(fileUp->mode, c.fileMode);
        EXPECT_EQ(fileUp->bytesDone, fileUp->bytesTotal);
        EXPECT_EQ(treeDigests(destination + QStringLiteral("/Site 'dir' $1")), expectedTree);
        EXPECT_EQ(treeDigests(destination)[bigName], expectedBig);
        EXPECT_EQ(QDir(destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2)
            << "no part file is left behind";

        // The finished uploads listed the folder again; download both back.
        ASSERT_TRUE(processEventsUntil([&] { return entryNamed(*session, bigName).has_value(); }));
        const QString back = local.path() + (c.compress ? QStringLiteral("/back-z") : QStringLiteral("/back-p"));
        auto downloads = session->download(
            {*entryNamed(*session, QStringLiteral("Site 'dir' $1")), *entryNamed(*session, bigName)}, back);
        ASSERT_EQ(downloads.size(), 2u);
        for (const auto& transfer : downloads) {
            waitFor(transfer);
            EXPECT_EQ(transfer->state, TransferState::done) << transfer->error.value_or(QString()).toStdString();
        }
        EXPECT_EQ(downloads[0]->mode, c.folderMode);
        EXPECT_FALSE(downloads[0]->bytesTotal);
        EXPECT_EQ(downloads[1]->mode, c.fileMode);
        EXPECT_EQ(downloads[1]->bytesDone, downloads[1]->bytesTotal);
        EXPECT_EQ(treeDigests(back + QStringLiteral("/Site 'dir' $1")), expectedTree);
        EXPECT_EQ(treeDigests(back)[bigName], expectedBig);

        session->clearFinished();
        EXPECT_TRUE(session->transfers().empty());
        session->dispose();
    }
}

TEST_F(SftpServerTest, CancelledTransfersStopAndLeaveNoPartFile) {
    auto session = connected();
    ASSERT_TRUE(session->capabilities()->archive);
    const QString noise = local.path() + QStringLiteral("/noise.dat");
    writeBytes(noise, noiseBytes(160 * 1024 * 1024));
    const QString small = local.path() + QStringLiteral("/small.txt");
    writeBytes(small, "small");
    runTask(session->openFolder(remote.path()));

    auto big = session->upload({noise});
    auto skipped = session->upload({small});
    auto later = session->upload({small});
    session->cancel(skipped);
    ASSERT_TRUE(processEventsUntil([&] { return big->state == TransferState::running && big->bytesDone > 0; }));
    EXPECT_EQ(big->mode, TransferMode::gzip);
    EXPECT_EQ(skipped->state, TransferState::queued) << "a cancelled transfer waits for its turn";
    session->cancel(big);
    waitFor(big);
    waitFor(later);
    EXPECT_EQ(big->state, TransferState::cancelled);
    EXPECT_EQ(skipped->state, TransferState::cancelled);
    EXPECT_EQ(skipped->bytesTotal, std::nullopt) << "it never ran";
    EXPECT_EQ(later->state, TransferState::done);
    EXPECT_TRUE(QFileInfo::exists(remote.path() + QStringLiteral("/small.txt")));
    // The remote shell removes the part file once its gzip has seen the input end.
    EXPECT_TRUE(processEventsUntil(
        [&] { return !QFileInfo::exists(remote.path() + QStringLiteral("/.noise.dat.zelvon-part")); }));
    EXPECT_FALSE(QFileInfo::exists(remote.path() + QStringLiteral("/noise.dat")));

    // A plain download stops at its next step.
    session->setCompress(false);
    runTask(session->refresh());
    writeBytes(remote.path() + QStringLiteral("/remote-noise.dat"), noiseBytes(256 * 1024 * 1024));
    runTask(session->refresh());
    auto down = session->download({*entryNamed(*session, QStringLiteral("remote-noise.dat"))}, local.path());
    ASSERT_TRUE(processEventsUntil([&] { return down.front()->bytesDone > 0; }));
    session->cancel(down.front());
    waitFor(down.front());
    EXPECT_EQ(down.front()->state, TransferState::cancelled);
    EXPECT_LT(down.front()->bytesDone, 256 * 1024 * 1024);
    EXPECT_FALSE(QFileInfo::exists(local.path() + QStringLiteral("/remote-noise.dat")));
    EXPECT_FALSE(QFileInfo::exists(local.path() + QStringLiteral("/.remote-noise.dat.zelvon-part")));

    // A plain upload cancelled midway leaves the file it would have replaced as it was, and no part file.
    writeBytes(remote.path() + QStringLiteral("/noise.dat"), "earlier");
    auto plain = session->upload({noise});
    ASSERT_TRUE(processEventsUntil([&] { return plain->bytesDone > 0; }));
    EXPECT_EQ(plain->mode, TransferMode::sftp);
    session->cancel(plain);
    waitFor(plain);
    EXPECT_EQ(plain->state, TransferState::cancelled);
    EXPECT_EQ(readBytes(remote.path() + QStringLiteral("/noise.dat")), "earlier");
    EXPECT_FALSE(QFileInfo::exists(remote.path() + QStringLiteral("/.noise.dat.zelvon-part")));

    // Completed, a plain upload replaces the earlier file.
    auto replacing = session->upload({small});
    waitFor(replacing);
    EXPECT_EQ(replacing->state, TransferState::done);
    writeBytes(remote.path() + QStringLiteral("/small.txt"), "older");
    auto again = session->upload({small});
    waitFor(again);
    EXPECT_EQ(again->state, TransferState::done);
    EXPECT_EQ(readBytes(remote.path() + QStringLiteral("/small.txt")), "small");
    session->dispose();
}

TEST_F(SftpServerTest, DownloadsSkipLinksAndUnusableNames) {
    auto session = connected();
    const QString root = remote.path();
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("tree/inner")));
    writeBytes(root + QStringLiteral("/tree/inner/file.txt"), "content");
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/tree/inner/file.txt"), root + QStringLiteral("/tree/link")));
    writeBytes(root + QStringLiteral("/a:b.log"), textBytes(5 * 1024 * 1024, 5));
    runTask(session->openFolder(root));
    const RemoteEntry folder = *entryNamed(*session, QStringLiteral("tree"));
    const RemoteEntry colon = *entryNamed(*session, QStringLiteral("a:b.log"));

    session->setCompress(false);
    auto plain = session->download({folder, colon}, local.path() + QStringLiteral("/plain"));
    waitFor(plain[0]);
    waitFor(plain[1]);
    EXPECT_EQ(plain[0]->state, TransferState::done);
    EXPECT_EQ(plain[0]->detail, QStringLiteral("Links were skipped."));
    EXPECT_TRUE(QFileInfo::exists(local.path() + QStringLiteral("/plain/tree/inner/file.txt")));
    EXPECT_FALSE(QFileInfo::exists(local.path() + QStringLiteral("/plain/tree/link")));
    EXPECT_EQ(plain[1]->state, TransferState::done);
    EXPECT_EQ(plain[1]->detail, QStringLiteral("Skipped \"a:b.log\": not a usable file name on this device."));

    session->setCompress(true);
    auto packed = session->download({folder, colon}, local.path() + QStringLiteral("/packed"));
    waitFor(packed[0]);
    waitFor(packed[1]);
    EXPECT_EQ(packed[0]->state, TransferState::done) << packed[0]->error.value_or(QString()).toStdString();
    EXPECT_EQ(packed[0]->detail, QStringLiteral("1 link or special file was skipped."));
    EXPECT_TRUE(QFileInfo::exists(local.path() + QStringLiteral("/packed/tree/inner/file.txt")));
    EXPECT_EQ(packed[1]->mode, TransferMode::gzip);
    EXPECT_EQ(packed[1]->state, TransferState::failed);
    EXPECT_EQ(packed[1]->error, QStringLiteral("Not a usable file name here (a:b.log)"));

    auto nothing = session->upload({local.path() + QStringLiteral("/no such file")});
    waitFor(nothing);
    EXPECT_EQ(nothing->state, TransferState::failed);
    EXPECT_EQ(nothing->error, QStringLiteral("Nothing to send"));
    session->dispose();
}

TEST_F(SftpServerTest, LocalWriteFailuresFailThePlainDownload) {
    // A file-size limit on this process makes the local writes fail part-way, both for a file written in one go at
    // its end and for one large enough to be written while it downloads.
    auto session = connected();
    session->setCompress(false);
    writeBytes(remote.path() + QStringLiteral("/small.bin"), noiseBytes(800 * 1024));
    writeBytes(remote.path() + QStringLiteral("/large.bin"), noiseBytes(6 * 1024 * 1024 + 7));
    runTask(session->openFolder(remote.path()));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    limited.rlim_cur = 512 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (const QString& name : {QStringLiteral("small.bin"), QStringLiteral("large.bin")}) {
        SCOPED_TRACE(name.toStdString());
        auto transfer = session->download({*entryNamed(*session, name)}, local.path()).front();
        waitFor(transfer);
        EXPECT_EQ(transfer->state, TransferState::failed);
        EXPECT_EQ(transfer->error,
                  QString::fromUtf8(std::strerror(EFBIG)) + QStringLiteral(" (") + name + QLatin1Char(')'));
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);

    // The session goes on working afterwards.
    auto again = session->download({*entryNamed(*session, QStringLiteral("large.bin"))},
                                   local.path() + QStringLiteral("/again"));
    waitFor(again.front());
    EXPECT_EQ(again.front()->state, TransferState::done) << again.front()->error.value_or(QString()).toStdString();
    EXPECT_EQ(QFileInfo(local.path() + QStringLiteral("/again/large.bin")).size(), 6 * 1024 * 1024 + 7);
    session->dispose();
}

TEST_F(SftpServerTest, RemoteFailuresFailTheTransferWithTheirSentence) {
    // Permissions bind only an ordinary account: the server's password account (never root) writes into a
    // read-only folder.
    QString why;
    const std::optional<SshdFixture::PasswordAccount> account = sshd->passwordAccount(&why);
    if (!account)
        GTEST_SKIP() << "needs the password test account: " << why.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(remote.path()).constData(), 0755), 0);
    const QString locked = remote.path() + QStringLiteral("/locked");
    ASSERT_TRUE(QDir().mkpath(locked));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(local.path()).constData(), 0755), 0);

    const QString folder = local.path() + QStringLiteral("/folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    writeBytes(folder + QStringLiteral("/f.txt"), "f");
    const QString big = local.path() + QStringLiteral("/big.txt");
    writeBytes(big, textBytes(5 * 1024 * 1024, 8));

    auto session = connected(sftpLoginItem(account->password), account->user);
    ASSERT_TRUE(session->capabilities()->archive);
    runTask(session->openFolder(locked));
    struct Case {
        bool compress;
        QString path;
        TransferMode mode;
    };
    for (const Case& c : {Case{true, folder, TransferMode::archive}, Case{true, big, TransferMode::gzip},
                          Case{false, big, TransferMode::sftp}}) {
        session->setCompress(c.compress);
        auto transfer = session->upload({c.path});
        waitFor(transfer);
        EXPECT_EQ(transfer->mode, c.mode);
        EXPECT_EQ(transfer->state, TransferState::failed);
        ASSERT_TRUE(transfer->error);
        if (c.mode == TransferMode::sftp)
            EXPECT_EQ(*transfer->error, QStringLiteral("Permission denied."));
        else
            EXPECT_TRUE(transfer->error->contains(QStringLiteral("Permission denied")))
                << transfer->error->toStdString();
    }
    EXPECT_TRUE(QDir(locked).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(session->capabilities()->archive) << "a failing command is no reason to give up the tools";
    session->dispose();
}

TEST_F(SftpServerTest, ConnectionEndsReconnectsAndDisposal) {
    auto session = connected();
    sshd->dropConnections();
    ASSERT_TRUE(processEventsUntil([&] { return session->status() == FilesStatus::closed; }));
    EXPECT_FALSE(session->error());
    EXPECT_FALSE(session->entries().empty()) << "the listing stays on show";

    // Two attempts in a row: the first one's client is closed and nothing of it shows.
    auto first = startTask(session->connect());
    auto second = startTask(session->connect());
    ASSERT_TRUE(processEventsUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(session->status(), FilesStatus::connected);
    EXPECT_FALSE(session->error());
    runTask(session->refresh());
    EXPECT_FALSE(session->listError());

    // Closing while the host-key question is open answers no, and nothing is notified after disposal.
    auto asking = makeSession(server(sshd->currentUser(), false));
    auto attempt = startTask(asking->connect());
    ASSERT_TRUE(processEventsUntil([&] { return asking->hostKeyQuestion().has_value(); }));
    int notified = 0;
    QObject::connect(asking.get(), &SftpSession::changed, [&] { ++notified; });
    asking->dispose();
    ASSERT_TRUE(processEventsUntil([&] { return attempt->done; }));
    EXPECT_EQ(notified, 0);
    EXPECT_NE(asking->status(), FilesStatus::failed);
    EXPECT_TRUE(savedPins->empty());

    // A server that is not there fails the session with the connector's sentence.
    Server nowhere = server(sshd->currentUser());
    nowhere.port = 1;
    auto failing = makeSession(nowhere);
    runTask(failing->connect());
    EXPECT_EQ(failing->status(), FilesStatus::failed);
    EXPECT_EQ(failing->error(), QStringLiteral("Could not connect to 127.0.0.1:1. Connection refused"));
    session->dispose();
}

} // namespace
} // namespace zelvon
