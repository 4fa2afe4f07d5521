// The file browser against a real OpenSSH server on 127.0.0.1, driven through its widgets: the host-key question,
// folder uploads and downloads with and without compression (checked byte for byte), renaming and deleting through
// the row menu and its dialogs, cancelling a transfer from its row, selection, drops and the texts of the page.
// The server runs on this machine, so the "remote" folders are temporary folders here.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "core/sftp/sftp_session.h"
#include "features/files/files_parts.h"
#include "features/files/files_screen.h"
#include "support/accessibility_tree.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"
#include "widgets/dialogs.h"
#include "widgets/snack_bar.h"

namespace zelvon {
namespace {

using test::processEvents;
using test::processEventsUntil;
using test::SshdFixture;
using test::SshdSuite;

// Transfers move megabytes through a real server, so waits for them pass this limit explicitly,
// while waits for widgets and dialogs use the default of processEventsUntil.
constexpr auto kScreenTransferLimit = std::chrono::seconds(120);

// Finishes without suspending and hands back what it was given. The parameter is taken by value
// because a coroutine keeps its parameters in its frame, where a reference to the caller's object
// could dangle.
QCoro::Task<std::optional<VaultItem>> filesScreenItem(std::optional<VaultItem> item) {
    co_return item;
}

// Drops the pin line, so trusting a key in a test changes the running session but is written
// nowhere.
QCoro::Task<> filesScreenPin(QString) {
    co_return;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves this helper only, and
// the calling test goes on.
void filesScreenWrite(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Text that compresses the way real files do.
QByteArray filesScreenText(qsizetype size, unsigned seed) {
    // A fixed seed makes std::mt19937 produce the same numbers on each run, so the test data are
    // repeatable.
    std::mt19937 random(seed);
    QByteArray out;
    // The loop may run past the size by part of a line. A line is at most 25 bytes (5 + up to 10
    // digits + 10), so 64 spare bytes avoid a reallocation.
    out.reserve(size + 64);
    while (out.size() < size)
        out += "line " + QByteArray::number(random()) + " of a log\n";
    // Cuts in the middle of a line if need be: a size of 10 keeps just the first ten bytes of the
    // one line built.
    out.truncate(size);
    return out;
}

// Random bytes hardly shrink under gzip, the counterpart to filesScreenText. Unbuffered keeps
// QFile from reading ahead on an endless device.
QByteArray filesScreenNoise(qsizetype size) {
    QFile source(QStringLiteral("/dev/urandom"));
    EXPECT_TRUE(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    return source.read(size);
}

// Every file below the folder by relative path with its contents' digest, every folder with "/".
std::map<QString, QByteArray> filesScreenTree(const QString& root) {
    std::map<QString, QByteArray> out;
    // Hidden entries are included so that a leftover dot file would make two trees differ. A
    // missing root yields an empty map, which cannot equal a tree that has entries.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Paths relative to the root let trees in different places compare equal: "assets/big.log"
        // is the same key on both sides.
        const QString relative = QDir(root).relativeFilePath(path);
        if (QFileInfo(path).isDir()) {
            // A digest has 64 characters, so this mark cannot equal one, and a file that turned
            // into a folder of the same name shows up as a difference.
            out[relative] = "/";
            continue;
        }
        QByteArray digest;
        // The "--" ends the options, so a path is not read as one. The output is the digest
        // followed by the path.
        EXPECT_EQ(test::runProgram(QStringLiteral("sha256sum"), {QStringLiteral("--"), path}, &digest), 0);
        // Keeps the 64 hex digits of the SHA-256 and drops the path after them, which would differ
        // between the two trees.
        out[relative] = digest.left(64);
    }
    return out;
}

// Sorted by name, so callers can compare with a literal list, and with hidden entries, so a
// forgotten part file would be seen.
QStringList filesScreenNames(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Searches descendants at any depth and returns null when none matches. Callers that use the
// result at once rely on the widget being there; others test for null to show that it is absent.
template <typename T> T* filesScreenFind(QWidget* in, const char* name) {
    return in->findChild<T*>(QString::fromLatin1(name));
}

// The shown dialog of the given object name, once it is up.
template <typename T = QDialog> T* filesScreenDialog(const char* name) {
    // Stays null when the wait runs out, so callers check the result before they use it.
    T* found = nullptr;
    // Dialogs are top-level windows of their own, hence the search through the application and not
    // below the screen. The visibility test skips one that was closed but still exists. Events run
    // between tries, which lets a coroutine reach the point where it opens its dialog.
    processEventsUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<T*>(widget);
                dialog && dialog->isVisible() && dialog->objectName() == QLatin1String(name))
                found = dialog;
        return found != nullptr;
    });
    return found;
}

// GoogleTest builds a new fixture for each test, so the folders and the screen are fresh every
// time, while the server and the user key are shared by the whole suite. A test normally starts
// with browse(), or with show() when the host-key question matters.
class FilesScreenTest : public SshdSuite {
protected:
    static void SetUpTestSuite() {
        SshdSuite::SetUpTestSuite();
        // Without a server there is nothing to register the key with, and userKey stays null.
        if (sshd)
            userKey = new QString(sshd->addUserKey(QStringLiteral("id_files_screen")));
    }
    static void TearDownTestSuite() {
        SshdSuite::TearDownTestSuite();
        delete userKey;
        userKey = nullptr;
    }
    void SetUp() override {
        // A skip in the base class returns from that function only, so it has to be asked for here
        // before going on.
        SshdSuite::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(remote.isValid());
        ASSERT_TRUE(local.isValid());
    }
    void TearDown() override {
        // The pickers set by tests capture locals of the test body by reference. Those are gone by
        // now, so the picker must be replaced before anything could call it.
        setLocalPicker({});
        // Runs while the temporary folders still exist, since members are destroyed after
        // TearDown. If the test deleted the screen itself, the QPointer is null and this does
        // nothing.
        delete screen;
    }

    // The keyItemId here must match the id of the key that show() builds. A pin of none stands for
    // a server whose key was not trusted yet; any other value is what the presented key is
    // compared with.
    static Server server(std::optional<QString> pin) {
        Server entry{.id = QStringLiteral("srv1"),
                     .name = QStringLiteral("web"),
                     .host = QStringLiteral("127.0.0.1"),
                     .port = sshd->port(),
                     .username = sshd->currentUser(),
                     .keyItemId = QStringLiteral("key1")};
        entry.hostKeyFingerprint = pin;
        return entry;
    }

    // Shows the browser over a new session to the test server; a pin of none asks about the key.
    FilesScreen* show(std::optional<QString> pin) {
        VaultItem key;
        key.id = QStringLiteral("key1");
        key.type = VaultItemType::sshKey;
        key.name = QStringLiteral("Deploy key");
        key.privateKey = SecretText(*userKey);
        key.secretsLoaded = true;
        const Server entry = server(pin);
        // The lambdas hold copies of the entry and the key because connecting goes on after this
        // function has returned, when its locals no longer exist.
        auto session = std::make_unique<SftpSession>(
            [entry, key](HostKeyVerifier verifier) {
                return SshConnector(
                    entry, [key] { return filesScreenItem(key); }, std::move(verifier));
            },
            [](QString line) { return filesScreenPin(std::move(line)); }, entry);
        // Taken before the move, after which the unique_ptr is empty. The session itself stays at
        // the same address, now owned by the screen.
        SftpSession* raw = session.get();
        // Overwrites the pointer without deleting an earlier screen, so a test that calls this
        // twice deletes the first one before the second call.
        screen = new FilesScreen(std::move(session));
        screen->resize(900, 640);
        // The window has to be shown, as isVisible() is false for children of a hidden window and
        // many checks depend on it.
        screen->show();
        // Only started, not awaited: with an unknown or changed key the connection pauses on a
        // question that the test has yet to answer.
        test::startTask(raw->connect());
        return screen;
    }

    // A connected browser in the remote folder, its capabilities known.
    FilesScreen* browse() {
        // The pin is the server's own key line, so no question comes up and the connection runs
        // through.
        show(sshd->hostKeyPinLine());
        SftpSession& session = screen->session();
        // Being connected and knowing the capabilities are separate conditions, and tests read the
        // capabilities straight away, so both are awaited. On a timeout the session's error is
        // printed.
        EXPECT_TRUE(processEventsUntil([&] {
            return session.status() == FilesStatus::connected && session.capabilities().has_value();
        })) << session.error().value_or(QString()).toStdString();
        test::runTask(session.openFolder(remote.path()));
        // Lets the widgets take in the new listing before a test looks for rows.
        processEvents();
        return screen;
    }

    // Finds a row by its accessible name, which is the entry's name. Null means that no such row
    // is shown at the moment, so waits can poll this for a row to appear or to vanish. Call it
    // again after the listing changes, as an older pointer may no longer be valid.
    QWidget* row(const QString& name) {
        for (QWidget* widget : screen->findChildren<QWidget*>(QStringLiteral("filesRow")))
            if (widget->isVisibleTo(screen) && widget->accessibleName() == name)
                return widget;
        return nullptr;
    }

    // The label must exist, since the result of the search is used unchecked.
    QString shown(const char* name) { return filesScreenFind<QLabel>(screen, name)->text(); }

    RemoteEntry entry(const QString& name) {
        for (const RemoteEntry& listed : screen->session().entries())
            if (listed.name == name)
                return listed;
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // and an empty entry is returned.
        ADD_FAILURE() << "not listed: " << name.toStdString();
        return {};
    }

    // Waits until the session has more transfers than before, then until all are finished.
    void waitForNewTransfer(std::size_t before) {
        // The count comes first because right after a click the transfer may not be queued yet,
        // and waitIdle would see an idle session and return at once. Finished transfers still
        // count until they are cleared: after one upload, the wait for a download passes 1.
        ASSERT_TRUE(processEventsUntil([&] { return screen->session().transfers().size() > before; }));
        waitIdle();
    }

    void waitIdle() {
        SftpSession& session = screen->session();
        ASSERT_TRUE(processEventsUntil(
            [&] {
                // With no transfers at all none_of is true, so this also serves to wait for other
                // work of the session, which busy() covers.
                return std::none_of(session.transfers().begin(), session.transfers().end(),
                                    [](const auto& transfer) { return transfer->isActive(); }) &&
                       !session.busy();
            },
            kScreenTransferLimit));
        // The session can be idle before the widgets have caught up, so pending events run once
        // more.
        processEvents();
    }

    // A pointer, because the key can be made only after the server is up and must outlast the
    // single fixtures.
    static QString* userKey;
    QTemporaryDir remote;
    QTemporaryDir local;
    // Becomes null when the screen is deleted, which lets a test delete it halfway without
    // TearDown doing so again.
    QPointer<FilesScreen> screen;
};

QString* FilesScreenTest::userKey = nullptr;

// Connects twice, first with a pin that is not the server's key and then with no pin, since the
// page words the question differently in the two cases and shows an earlier key only in the first.
TEST_F(FilesScreenTest, HostKeyQuestionsShowTheKeysAndTheAnswerConnects) {
    // A changed key: the warning, the new key and the one trusted before.
    const QString stale = QStringLiteral("ssh-ed25519 SHA256:q8OzCqZCu3EnWJ9c0kSGrYhN0mcT2XDFpJhlm3Y4hdw");
    show(stale);
    ASSERT_TRUE(processEventsUntil([&] { return screen->session().hostKeyQuestion().has_value(); }));
    processEvents();
    EXPECT_EQ(shown("hostKeyHeading"), QStringLiteral("Host key has changed"));
    EXPECT_EQ(shown("hostKeyMessage"),
              QStringLiteral("127.0.0.1 is presenting a different key than the one you trusted. If the server was not "
                             "rebuilt, someone may be intercepting the connection."));
    // The pin line is the key type and the fingerprint with a space between them. The page puts
    // the presented key on two lines, while the earlier key is shown as the stored line.
    const QStringList now = sshd->hostKeyPinLine().split(QLatin1Char(' '));
    EXPECT_EQ(shown("hostKeyFingerprint"), now[0] + QLatin1Char('\n') + now[1]);
    EXPECT_EQ(shown("hostKeyPrevious"), stale);
    EXPECT_EQ(filesScreenFind<QPushButton>(screen, "hostKeyTrust")->text(), QStringLiteral("Trust new key"));
    filesScreenFind<QPushButton>(screen, "hostKeyCancel")->click();
    // Declining the key ends in failed, not closed, so the page offers another try and not a
    // reconnect.
    ASSERT_TRUE(processEventsUntil([&] { return screen->session().status() == FilesStatus::failed; }));
    processEvents();
    EXPECT_EQ(shown("filesStatusHeading"), QStringLiteral("Could not connect"));
    EXPECT_TRUE(filesScreenFind<QPushButton>(screen, "filesTryAgain")->isVisibleTo(screen));
    // show() below replaces the pointer, so the first screen has to go now.
    delete screen;

    // A first connection: verify, trust, and the browser shows.
    show(std::nullopt);
    ASSERT_TRUE(processEventsUntil([&] { return screen->session().hostKeyQuestion().has_value(); }));
    processEvents();
    EXPECT_EQ(shown("hostKeyHeading"), QStringLiteral("Verify this server"));
    // With no earlier key the label is not merely hidden, it does not exist.
    EXPECT_EQ(filesScreenFind<QLabel>(screen, "hostKeyPrevious"), nullptr);
    filesScreenFind<QPushButton>(screen, "hostKeyTrust")->click();
    // The click answers the question, and the connect task that was waiting on it carries on.
    ASSERT_TRUE(processEventsUntil([&] { return screen->session().status() == FilesStatus::connected; }));
    processEvents();
    EXPECT_TRUE(filesScreenFind<QWidget>(screen, "filesBrowser")->isVisible());
    EXPECT_EQ(filesScreenFind<QLabel>(screen, "filesTitle")->text(), QStringLiteral("Files · web"));
}

TEST_F(FilesScreenTest, FoldersGoUpAndComeBackByteIdenticalWithAndWithoutCompression) {
    const QString tree = local.path() + QStringLiteral("/site");
    // Creates the parents as well. The empty folder is there because it holds no file that would
    // cause it to be made on the other side.
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/assets/empty")));
    filesScreenWrite(tree + QStringLiteral("/index.html"), filesScreenText(3000, 1));
    // The space and the apostrophe would break a remote shell command that did not quote the name
    // properly.
    filesScreenWrite(tree + QStringLiteral("/it's here.txt"), filesScreenText(10, 2));
    // The 7 odd bytes keep the size off any round block boundary, so a last partial block has to
    // arrive too.
    filesScreenWrite(tree + QStringLiteral("/assets/big.log"), filesScreenText(5 * 1024 * 1024 + 7, 3));
    filesScreenWrite(tree + QStringLiteral("/assets/noise.bin"), filesScreenNoise(300 * 1024));
    const auto expected = filesScreenTree(tree);

    browse();
    QCheckBox* compress = filesScreenFind<QCheckBox>(screen, "filesCompress");
    // The first case expects an archive, which the session can only use if the server has this
    // capability.
    ASSERT_TRUE(screen->session().capabilities()->archive);
    EXPECT_TRUE(compress->isVisible());
    EXPECT_EQ(compress->accessibleName(), QStringLiteral("Compress transfers"));

    // One round of the test: the state of the switch, the sentence the page shows for it, and the
    // ending of the status line of a finished transfer.
    struct Case {
        bool compress;
        const char* line;
        const char* mode;
    };
    for (const Case& c : {Case{true,
                               "Compressed transfers on: folders and large files are packed with tar and gzip on the "
                               "way.",
                               "compressed archive"},
                          Case{false, "Compressed transfers off: everything is sent file by file.", "SFTP"}}) {
        SCOPED_TRACE(c.mode);
        // Clicks only when the state differs, so the rounds do not depend on how the switch starts
        // out.
        if (compress->isChecked() != c.compress)
            compress->click();
        EXPECT_EQ(screen->session().compress(), c.compress);
        EXPECT_EQ(shown("filesCapability"), QString::fromLatin1(c.line));
        // Each mode gets its own folder, "/z" or "/p", so the second round cannot pass on files
        // left by the first. The leading slash lets the same text be appended to the remote and
        // the local path.
        const QString into = QStringLiteral("/") + (c.compress ? QStringLiteral("z") : QStringLiteral("p"));
        ASSERT_TRUE(QDir().mkpath(remote.path() + into));
        test::runTask(screen->session().openFolder(remote.path() + into));

        // Upload a folder… through the menu and the folder dialog.
        std::vector<LocalPick> asked;
        // Stands in for the system's file dialog: it records what was asked for and answers with
        // the folder to upload.
        setLocalPicker([&](const LocalPick& pick) {
            asked.push_back(pick);
            return QStringList{tree};
        });
        auto* upload = filesScreenFind<QToolButton>(screen, "filesUpload");
        QAction* folder = nullptr;
        for (QAction* action : upload->menu()->actions())
            if (action->text() == QStringLiteral("Upload a folder…"))
                folder = action;
        ASSERT_NE(folder, nullptr);
        // Triggering the action does what choosing it would, without opening the menu, whose own
        // event loop could block the test.
        folder->trigger();
        // Zero holds in both rounds because the end of the loop body clears the finished
        // transfers.
        waitForNewTransfer(0);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].folder);
        EXPECT_EQ(asked[0].confirmLabel, QStringLiteral("Upload"));
        EXPECT_EQ(filesScreenTree(remote.path() + into + QStringLiteral("/site")), expected);
        ASSERT_TRUE(processEventsUntil([&] { return row(QStringLiteral("site")) != nullptr; }));
        const QString status = shown("filesTransferStatus");
        EXPECT_TRUE(status.endsWith(QStringLiteral(" · ") + QString::fromLatin1(c.mode))) << status.toStdString();
        EXPECT_EQ(filesScreenFind<QLabel>(screen, "filesTransferTitle")->accessibleName(),
                  QStringLiteral("Upload · site"));

        // Tick the folder, Download selected, "Save here".
        EXPECT_FALSE(filesScreenFind<QToolButton>(screen, "filesDownloadSelected")->isVisible());
        row(QStringLiteral("site"))->findChild<QCheckBox*>(QStringLiteral("filesRowCheck"))->click();
        EXPECT_EQ(screen->selection().size(), 1u);
        ASSERT_TRUE(filesScreenFind<QToolButton>(screen, "filesDownloadSelected")->isVisible());
        const QString back = local.path() + QStringLiteral("/back") + into;
        // The target must exist before it is chosen. The download then creates "site" inside it,
        // as with the upload.
        ASSERT_TRUE(QDir().mkpath(back));
        asked.clear();
        setLocalPicker([&](const LocalPick& pick) {
            asked.push_back(pick);
            return QStringList{back};
        });
        filesScreenFind<QToolButton>(screen, "filesDownloadSelected")->click();
        // The finished upload is still in the list, so the download is the second transfer.
        waitForNewTransfer(1);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].confirmLabel, QStringLiteral("Save here"));
        EXPECT_TRUE(screen->selection().empty()) << "a download clears the selection";
        EXPECT_FALSE(filesScreenFind<QToolButton>(screen, "filesDownloadSelected")->isVisible());
        EXPECT_EQ(filesScreenTree(back + QStringLiteral("/site")), expected);

        // Clear finished empties the panel.
        auto* clear = filesScreenFind<QPushButton>(screen, "filesClearFinished");
        EXPECT_TRUE(clear->isEnabled());
        // Needed by the next round as well: it brings the list back to zero and removes the old
        // rows, so searches by object name find the new transfer.
        clear->click();
        processEvents();
        EXPECT_FALSE(filesScreenFind<QWidget>(screen, "filesTransfers")->isVisible());
    }
}

TEST_F(FilesScreenTest, RenameAndDeleteGoThroughTheirDialogs) {
    filesScreenWrite(remote.path() + QStringLiteral("/notes.txt"), "hello");
    ASSERT_TRUE(QDir().mkpath(remote.path() + QStringLiteral("/old/inner")));
    browse();
    ASSERT_NE(row(QStringLiteral("notes.txt")), nullptr);
    // Compares just the first six characters, "5 B · ", because what follows the size is not fixed
    // by the test.
    EXPECT_EQ(row(QStringLiteral("notes.txt"))->findChild<QLabel*>(QStringLiteral("filesRowDetails"))->text().left(6),
              QStringLiteral("5 B · "));

    const auto menuAction = [&](const QString& entry, const QString& label) {
        QWidget* line = row(entry);
        EXPECT_NE(line, nullptr) << entry.toStdString();
        auto* more = line->findChild<QToolButton*>(QStringLiteral("filesRowMore"));
        EXPECT_EQ(more->accessibleName(), QStringLiteral("More actions for ") + entry);
        for (QAction* action : more->menu()->actions())
            if (action->text() == label)
                action->trigger();
    };
    // Renames through the name dialog, answering it with the text (Enter), or Cancel for none; answers the snack
    // bar's text afterwards.
    const auto rename = [&](const QString& name, std::optional<QString> text) {
        // Removes a message left by an earlier step, so the text read at the end belongs to this
        // rename.
        SnackBar::of(screen->window())->dismiss();
        // Started without waiting, since the task cannot finish until the dialog it opens is
        // answered below.
        auto renaming = test::startTask(screen->renameEntry(entry(name)));
        QDialog* dialog = filesScreenDialog("filesNameDialog");
        EXPECT_NE(dialog, nullptr);
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("filesNameField"));
        EXPECT_EQ(field->text(), name) << "the old name is filled in";
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Rename"));
        if (text) {
            field->setText(*text);
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        }
        EXPECT_TRUE(processEventsUntil([&] { return renaming->done; }));
        SnackBar* bar = SnackBar::of(screen->window());
        // A hidden bar gives an empty string, which the cases read as "no message".
        return bar->isVisible() ? bar->text() : QString();
    };
    const QString refused = QStringLiteral("A name cannot contain \"/\".");
    struct Case {
        std::optional<QString> text;
        QString message;
    };
    // The first three are refused with a message, "." and ".." with the same sentence although
    // they hold no slash. Blank text, the unchanged name and Cancel end quietly. After each one
    // the folder must be as it was.
    for (const Case& c : {Case{QStringLiteral(".."), refused}, Case{QStringLiteral("."), refused},
                          Case{QStringLiteral("a/b"), refused}, Case{QStringLiteral("   "), QString()},
                          Case{QStringLiteral("notes.txt"), QString()}, Case{std::nullopt, QString()}}) {
        SCOPED_TRACE(c.text.value_or(QStringLiteral("(cancelled)")).toStdString());
        EXPECT_EQ(rename(QStringLiteral("notes.txt"), c.text), c.message);
        EXPECT_EQ(filesScreenNames(remote.path()), (QStringList{QStringLiteral("notes.txt"), QStringLiteral("old")}));
    }
    EXPECT_EQ(rename(QStringLiteral("notes.txt"), QStringLiteral("  todo.txt ")), QString());
    EXPECT_EQ(filesScreenNames(remote.path()), (QStringList{QStringLiteral("old"), QStringLiteral("todo.txt")}));
    ASSERT_TRUE(processEventsUntil([&] { return row(QStringLiteral("todo.txt")) != nullptr; }));

    // A rename the server refuses (onto a folder that is there) shows its sentence and changes nothing.
    const QString failure = rename(QStringLiteral("todo.txt"), QStringLiteral("old"));
    EXPECT_FALSE(failure.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(remote.path() + QStringLiteral("/todo.txt")));
    // Written straight to the disk, past the session, so the listing learns of it only through the
    // refresh. It is left unticked later and shows that deleting takes the selected entries alone.
    filesScreenWrite(remote.path() + QStringLiteral("/locked"), "");
    test::runTask(screen->session().refresh());

    // Deleting a file does not speak of folders; cancelling keeps it.
    menuAction(QStringLiteral("todo.txt"), QStringLiteral("Delete"));
    QDialog* ask = filesScreenDialog<ConfirmDialog>("confirmDialog");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->windowTitle(), QStringLiteral("Delete \"todo.txt\"?"));
    EXPECT_EQ(ask->findChild<QLabel*>(QStringLiteral("dialogMessage"))->text(),
              QStringLiteral("This is done on 127.0.0.1 and cannot be undone."));
    ask->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    ASSERT_TRUE(processEventsUntil([&] { return !ask->isVisible(); }));
    processEvents();
    EXPECT_TRUE(QFileInfo::exists(remote.path() + QStringLiteral("/todo.txt")));

    // Both ticked, Delete selected: folders go with everything in them.
    ASSERT_TRUE(processEventsUntil([&] { return row(QStringLiteral("locked")) != nullptr; }));
    // The selection goes by full remote path, not by name. One folder and one file make the count
    // 2 and bring in the sentence about folders.
    screen->setSelected(remote.path() + QStringLiteral("/old"), true);
    screen->setSelected(remote.path() + QStringLiteral("/todo.txt"), true);
    filesScreenFind<QToolButton>(screen, "filesDeleteSelected")->click();
    ask = filesScreenDialog<ConfirmDialog>("confirmDialog");
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->windowTitle(), QStringLiteral("Delete 2 items?"));
    EXPECT_EQ(ask->findChild<QLabel*>(QStringLiteral("dialogMessage"))->text(),
              QStringLiteral("Folders are deleted with everything in them. This is done on 127.0.0.1 and cannot be "
                             "undone."));
    static_cast<ConfirmDialog*>(ask)->confirmButton()->click();
    // Checks the disk first and the row afterwards, as the listing follows the deletion with a
    // delay.
    ASSERT_TRUE(
        processEventsUntil([&] { return filesScreenNames(remote.path()) == QStringList{QStringLiteral("locked")}; }));
    ASSERT_TRUE(processEventsUntil([&] { return row(QStringLiteral("old")) == nullptr; }));
    EXPECT_TRUE(screen->selection().empty()) << "deleted entries leave the selection";
    EXPECT_FALSE(filesScreenFind<QToolButton>(screen, "filesDeleteSelected")->isVisible());

    // New folder makes one; "Up one folder" is disabled only at the root.
    SnackBar::of(screen->window())->dismiss();
    filesScreenFind<QToolButton>(screen, "filesNewFolder")->click();
    QDialog* named = filesScreenDialog("filesNameDialog");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->windowTitle(), QStringLiteral("New folder"));
    named->findChild<QLineEdit*>(QStringLiteral("filesNameField"))->setText(QStringLiteral("fresh"));
    named->findChild<QPushButton*>(QStringLiteral("filesNameSave"))->click();
    ASSERT_TRUE(processEventsUntil([&] { return row(QStringLiteral("fresh")) != nullptr; }));
    EXPECT_TRUE(QFileInfo(remote.path() + QStringLiteral("/fresh")).isDir());
    QTest::mouseClick(row(QStringLiteral("fresh")), Qt::LeftButton);
    ASSERT_TRUE(
        processEventsUntil([&] { return screen->session().directory() == remote.path() + QStringLiteral("/fresh"); }));
    // The directory can change before its listing has arrived, and the text for an empty folder is
    // right only once the listing is in.
    waitIdle();
    EXPECT_EQ(shown("filesEmpty"), QStringLiteral("This folder is empty. Drop files or folders here to upload them."));
    EXPECT_TRUE(filesScreenFind<QToolButton>(screen, "filesUp")->isEnabled());
    test::runTask(screen->session().openFolder(QStringLiteral("/")));
    processEvents();
    EXPECT_FALSE(filesScreenFind<QToolButton>(screen, "filesUp")->isEnabled());
}

TEST_F(FilesScreenTest, SelectionFollowsTheListingAndDropsUploadOnlyWhileConnected) {
    filesScreenWrite(remote.path() + QStringLiteral("/a.txt"), "a");
    ASSERT_TRUE(QDir().mkpath(remote.path() + QStringLiteral("/sub")));
    browse();
    // Tapping a file toggles it; opening another folder empties the selection.
    QTest::mouseClick(row(QStringLiteral("a.txt")), Qt::LeftButton);
    EXPECT_EQ(screen->selection().size(), 1u);
    EXPECT_TRUE(row(QStringLiteral("a.txt"))->findChild<QCheckBox*>()->isChecked());
    EXPECT_TRUE(filesScreenFind<QToolButton>(screen, "filesDeleteSelected")->isVisible());
    QWidget* sub = row(QStringLiteral("sub"));
    // Opens the folder from the keyboard, where the rename test opens one with the mouse. The row
    // needs the focus to receive the key.
    sub->setFocus();
    QTest::keyClick(sub, Qt::Key_Return);
    ASSERT_TRUE(
        processEventsUntil([&] { return screen->session().directory() == remote.path() + QStringLiteral("/sub"); }));
    waitIdle();
    EXPECT_TRUE(screen->selection().empty());
    EXPECT_FALSE(filesScreenFind<QToolButton>(screen, "filesDeleteSelected")->isVisible());

    // Local files dragged over the listing show the overlay; dropping them uploads into the folder shown.
    const QString dropped = local.path() + QStringLiteral("/dropped.txt");
    filesScreenWrite(dropped, "dropped");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(dropped)});
    QWidget* area = filesScreenFind<QWidget>(screen, "filesDropArea");
    // A drop is preceded by an enter event, as in a real drag. sendEvent delivers at once, so the
    // state can be checked on the next line without waiting.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    EXPECT_TRUE(screen->dragging());
    EXPECT_TRUE(filesScreenFind<QWidget>(screen, "filesDropOverlay")->isVisible());
    EXPECT_EQ(shown("filesDropText"), QStringLiteral("Drop to upload to ") + remote.path() + QStringLiteral("/sub"));
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &drop);
    EXPECT_FALSE(screen->dragging());
    EXPECT_FALSE(filesScreenFind<QWidget>(screen, "filesDropOverlay")->isVisible());
    waitForNewTransfer(0);
    EXPECT_TRUE(QFileInfo::exists(remote.path() + QStringLiteral("/sub/dropped.txt")));

    // After the connection ends: "Disconnected", and a drop does nothing.
    sshd->dropConnections();
    // A connection lost after it was up ends in closed, which gives a different heading from the
    // failed state of a refused key.
    ASSERT_TRUE(processEventsUntil([&] { return screen->session().status() == FilesStatus::closed; }));
    processEvents();
    EXPECT_EQ(shown("filesStatusHeading"), QStringLiteral("Disconnected"));
    EXPECT_EQ(shown("filesStatusText"), QStringLiteral("The connection to 127.0.0.1 has ended."));
    // Takes out the finished upload from above. Otherwise the list would not be empty and the next
    // check could not show that the drop added nothing.
    screen->session().clearFinished();
    screen->dropped({dropped});
    EXPECT_TRUE(screen->session().transfers().empty());
    filesScreenFind<QPushButton>(screen, "filesReconnect")->click();
    // The pin still matches, so reconnecting needs no answer to a question.
    ASSERT_TRUE(processEventsUntil([&] { return screen->session().status() == FilesStatus::connected; }));
}

TEST_F(FilesScreenTest, EveryControlIsNamedAndTabRunsDownThePage) {
    filesScreenWrite(remote.path() + QStringLiteral("/a.txt"), "a");
    ASSERT_TRUE(QDir().mkpath(remote.path() + QStringLiteral("/sub")));
    browse();
    // A finished transfer adds a row below the listing (and a new row to the listing).
    const QString dropped = local.path() + QStringLiteral("/b.txt");
    filesScreenWrite(dropped, "b");
    screen->dropped({dropped});
    waitForNewTransfer(0);
    ASSERT_TRUE(processEventsUntil([&] { return row(QStringLiteral("b.txt")) != nullptr; }));
    // Qt reports a focus widget only in the active window, so without this the wait below would
    // run out.
    screen->activateWindow();
    QApplication::setActiveWindow(screen);
    QWidget* first = filesScreenFind<QWidget>(screen, "filesBack");
    first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == first; }));

    QStringList order;
    // Walks the Tab chain until it is back at the first control. The expected list has 17 stops,
    // so 40 steps are ample, and they bound the loop should the focus get caught elsewhere.
    for (int step = 0; step < 40; ++step) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        // At step 0 the first control is focused by design, so coming round is recognised only
        // from step 1 on.
        if (step > 0 && focused == first)
            break;
        const auto* button = qobject_cast<QAbstractButton*>(focused);
        // A button without an accessible name is known by its text; other widgets have to bring a
        // name of their own.
        const QString name = focused->accessibleName().isEmpty() && button ? button->text() : focused->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << "unnamed: " << focused->objectName().toStdString();
        order << focused->objectName() + QLatin1Char(':') + name;
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    const QStringList expected = {
        QStringLiteral("filesBack:Back"),
        QStringLiteral("filesUp:Up one folder"),
        QStringLiteral("filesPath:Current folder"),
        QStringLiteral("filesRefresh:Refresh"),
        QStringLiteral("filesNewFolder:New folder"),
        QStringLiteral("filesUpload:Upload"),
        QStringLiteral("filesCompress:Compress transfers"),
        QStringLiteral("filesRow:sub"),
        QStringLiteral("filesRowCheck:Select sub"),
        QStringLiteral("filesRowMore:More actions for sub"),
        QStringLiteral("filesRow:a.txt"),
        QStringLiteral("filesRowCheck:Select a.txt"),
        QStringLiteral("filesRowMore:More actions for a.txt"),
        QStringLiteral("filesRow:b.txt"),
        QStringLiteral("filesRowCheck:Select b.txt"),
        QStringLiteral("filesRowMore:More actions for b.txt"),
        QStringLiteral("filesClearFinished:Clear finished"),
    };
    // The order is part of the check: folders come before files, and within a row the row itself,
    // its tick box and its menu. The buttons for a selection are missing because nothing is
    // selected.
    EXPECT_EQ(order, expected);
    // Looks at the accessibility tree as well, since Tab does not reach elements that take no
    // focus.
    const test::AccessibleTreeFaults faults = test::accessibleTreeFaults(screen);
    EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
}

// A large file goes through gzip on the way into a part file beside its target; cancelling stops the remote command,
// whose shell removes the part.
TEST_F(FilesScreenTest, CancellingARunningUploadFromItsRowLeavesNoPart) {
    const QString big = local.path() + QStringLiteral("/huge.bin");
    // Noise does not shrink under gzip, so the full 192 MB have to travel, which leaves time to
    // cancel while the upload is running.
    filesScreenWrite(big, filesScreenNoise(192 * 1024 * 1024));
    browse();
    ASSERT_TRUE(screen->session().compress());
    screen->dropped({big});
    ASSERT_FALSE(screen->session().transfers().empty());
    // A shared_ptr of its own keeps the transfer readable after cancelling, whatever the session's
    // list does with it.
    std::shared_ptr<Transfer> transfer = screen->session().transfers().front();
    auto* bar = filesScreenFind<QProgressBar>(screen, "filesTransferProgress");
    // Some bytes must have gone out first, otherwise the test would cancel an upload that had not
    // really begun.
    ASSERT_TRUE(processEventsUntil([&] { return bar->isVisible() && bar->value() > 0; }, kScreenTransferLimit));
    EXPECT_LT(bar->value(), bar->maximum());
    const QString status = shown("filesTransferStatus");
    // A single large file says "compressed", in contrast to the "compressed archive" of a folder.
    EXPECT_TRUE(status.endsWith(QStringLiteral(" of 192 MB · compressed"))) << status.toStdString();
    EXPECT_EQ(filesScreenFind<QLabel>(screen, "filesTransferTitle")->accessibleName(),
              QStringLiteral("Upload · huge.bin"));
    auto* cancel = filesScreenFind<QToolButton>(screen, "filesTransferCancel");
    EXPECT_EQ(cancel->accessibleName(), QStringLiteral("Cancel upload of huge.bin"));
    EXPECT_FALSE(filesScreenFind<QPushButton>(screen, "filesClearFinished")->isEnabled()) << "nothing is finished yet";
    cancel->click();
    waitIdle();
    EXPECT_EQ(transfer->state, TransferState::cancelled);
    EXPECT_EQ(shown("filesTransferStatus"), QStringLiteral("Cancelled"));
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_TRUE(filesScreenFind<QPushButton>(screen, "filesClearFinished")->isEnabled());
    // The remote shell may remove the part a little after the transfer counts as cancelled, so the
    // folder is polled. On failure the names left behind are printed.
    EXPECT_TRUE(processEventsUntil([&] { return filesScreenNames(remote.path()).isEmpty(); }))
        << filesScreenNames(remote.path()).join(QLatin1Char(',')).toStdString();
}

// The cases sit on the edges: 1023 stays in bytes and 1024 becomes "1.0 KB". 1536 / 1024 gives
// "1.5 KB", while 100 KB has no decimal. The 7 bytes over 5 MB vanish in rounding, and 2048 TB
// shows that no larger unit follows.
TEST(FilesScreenText, SizesAreShownInBinaryUnits) {
    struct Case {
        // 64 bits wide, as the last cases go beyond 32 bits; their LL suffixes make the shifts
        // happen in that width too.
        std::int64_t count;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536, "1.5 KB"}, Case{100 * 1024, "100 KB"},
          Case{5 * 1024 * 1024 + 7, "5.0 MB"}, Case{3LL << 30, "3.0 GB"}, Case{2048LL << 40, "2048 TB"}}) {
        EXPECT_EQ(formatBytes(c.count), QString::fromLatin1(c.text)) << c.count;
    }
}

} // namespace
} // namespace zelvon
