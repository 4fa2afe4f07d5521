// The recovery code view: the finishing button only after the code is saved, copying through the secure
// clipboard, and saving the code as a private text file through the save dialog.
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "features/sign_in/recovery_code_view.h"
#include "platform/text_file_saver.h"
#include "widgets/accessibility.h"
#include "widgets/widget_test_support.h"

namespace zelvon::test {
namespace {

// Each test builds a real view, finds its controls by object name, clicks them and compares what
// comes out: a message, the clipboard, or files on disk. The save dialog is replaced by a scripted
// picker that the fixture registers in SetUp, so an answer has to be queued before the download
// button is clicked. Copying and saving finish through the event loop, which is why tests pump
// events until a result shows before comparing. Time comes from the fixture's settable clock,
// which dates the saved file and expires the clipboard.
const QString kShownCode = QStringLiteral("7K3M-Q9XA-RT2B-VW8C-H4JN-P6DE-Z1FG-S5Y0");

// Answers the save dialog with queued paths (nothing = the user cancels) and remembers what was asked.
class RecoveryScriptedPicker final : public SaveLocationPicker {
public:
    // Used up from the front, one per dialog. An empty queue counts as a cancel, so a test that
    // queues nothing still gets an answer.
    std::deque<std::optional<QString>> answers;
    std::vector<Request> requests;

    // Nothing is awaited here, so the answer is ready as soon as the dialog is asked. The request
    // is recorded first, so cancelled dialogs are counted too.
    QCoro::Task<std::optional<QString>> chooseSaveLocation(QWidget*, Request request) override {
        requests.push_back(request);
        std::optional<QString> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }
};

class RecoveryCodeViewTest : public ViewTest {
protected:
    RecoveryScriptedPicker picker;
    QTemporaryDir folder;
    // A counter rather than a flag, so that a second finish would show up as 2.
    int finished = 0;

    void SetUp() override {
        ViewTest::SetUp();
        SaveLocationPicker::setCurrent(&picker);
        // 7 March 2026 at noon UTC: the same day in every zone a test machine is likely to use.
        clock.set(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 7)) + std::chrono::hours(12));
    }
    // The picker is a member of this fixture, so its registration is withdrawn before it is
    // destroyed; the registered pointer would otherwise dangle.
    void TearDown() override {
        SaveLocationPicker::setCurrent(nullptr);
        ViewTest::TearDown();
    }

    RecoveryCodeView* makeView(const QString& code) {
        auto* recovery = new RecoveryCodeView(
            code, QStringLiteral("Continue to vault"), [this] { ++finished; }, view, clock);
        recovery->resize(480, 300);
        recovery->show();
        return recovery;
    }
    // EXPECT, not ASSERT, because a GoogleTest ASSERT can only be used in a function that returns
    // void. The name in the message tells which lookup failed.
    static QPushButton* button(QWidget* root, const char* name) {
        auto* found = root->findChild<QPushButton*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString folderPath(const char* name) const { return QDir(folder.path()).filePath(QString::fromLatin1(name)); }
};

TEST_F(RecoveryCodeViewTest, TheFinishingButtonWaitsForTheTickAndWorksOnce) {
    for (const QString& code : {kShownCode, QString()}) {
        SCOPED_TRACE(code.toStdString());
        // Both rounds share the fixture's counter, so it starts again at 0 for the check on
        // exactly one finish.
        finished = 0;
        RecoveryCodeView* recovery = makeView(code);
        auto* box = recovery->findChild<RecoveryCodeBox*>(QStringLiteral("recoveryCodeBox"));
        ASSERT_NE(box, nullptr);
        // Joining the groups with hyphens must give back the whole code, so splitting it for
        // display loses nothing.
        EXPECT_EQ(box->groups().join(QLatin1Char('-')), code);
        EXPECT_EQ(box->accessibleName(), QStringLiteral("Recovery code: ") + spellOut(code));

        auto* saved = recovery->findChild<QCheckBox*>(QStringLiteral("recoveryCodeSaved"));
        QPushButton* done = button(recovery, "recoveryCodeDone");
        EXPECT_EQ(done->text(), QStringLiteral("Continue to vault"));
        EXPECT_FALSE(done->isEnabled());
        saved->click();
        EXPECT_TRUE(done->isEnabled());
        saved->click();
        EXPECT_FALSE(done->isEnabled());
        saved->click();

        // The copied code leaves the clipboard when the user finishes.
        button(recovery, "copyRecoveryCode")->click();
        // The copy arrives through the event loop; finishing before it lands would leave nothing
        // for the finish to clear.
        processEventsUntil([&] { return secureClipboard.armed(); });
        done->click();
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(done->isEnabled());
        EXPECT_FALSE(secureClipboard.armed());
        EXPECT_EQ(clipboard.text.value_or(QString()), QString());
        // Two clicks bring the tick back to where it was but pass through both changes. A button
        // that merely followed the tick would become enabled again here.
        saved->click();
        saved->click();
        EXPECT_FALSE(done->isEnabled());
        QTest::mouseClick(done, Qt::LeftButton);
        EXPECT_EQ(finished, 1);
        delete recovery;
    }
}

// However narrow the box, its rows share the groups out evenly (4 and 4, 3, 3 and 2), never 7 and 1; a wider box
// never takes more rows.
TEST_F(RecoveryCodeViewTest, TheCodesRowsShareItsGroupsOutEvenly) {
    RecoveryCodeView* recovery = makeView(kShownCode);
    auto* box = recovery->findChild<RecoveryCodeBox*>(QStringLiteral("recoveryCodeBox"));
    ASSERT_EQ(box->groups().size(), 8);
    // Starts at one row per group, the most there can be, and then holds the count of the next
    // narrower width.
    std::size_t lastRows = box->groups().size();
    std::set<std::vector<qsizetype>> shapes;
    for (int width = 0; width <= 1200; width += 2) {
        const std::vector<QStringList> rows = box->rows(width);
        std::vector<qsizetype> sizes;
        QStringList all;
        for (const QStringList& row : rows) {
            sizes.push_back(row.size());
            all << row;
        }
        // The rows laid end to end must be the groups in their order, with none dropped, repeated
        // or moved.
        EXPECT_EQ(all, box->groups()) << width;
        ASSERT_FALSE(sizes.empty());
        // The longest and shortest row may differ by one group: 3, 3 and 2 gives 1 and passes,
        // while 7 and 1 gives 6 and fails.
        EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()) - *std::min_element(sizes.begin(), sizes.end()), 1)
            << width;
        EXPECT_LE(rows.size(), lastRows) << width;
        lastRows = rows.size();
        shapes.insert(sizes);
    }
    // A layout stuck at one group per row would satisfy every check in the loop, so these make
    // sure the sweep really met the two-row and the single-row shapes.
    EXPECT_TRUE(shapes.contains({4, 4}));
    EXPECT_TRUE(shapes.contains({8}));
    EXPECT_FALSE(shapes.contains({7, 1}));
}

TEST_F(RecoveryCodeViewTest, CopyingGoesThroughTheSecureClipboard) {
    RecoveryCodeView* recovery = makeView(kShownCode);
    button(recovery, "copyRecoveryCode")->click();
    ASSERT_TRUE(processEventsUntil([&] { return !shownMessage().isEmpty(); }));
    EXPECT_EQ(clipboard.text.value_or(QString()), kShownCode);
    EXPECT_EQ(shownMessage(), QStringLiteral("Recovery code copied. Clears in 45 seconds."));
    // Moving the clock forward by the announced 45 seconds triggers the clearing without a real
    // wait.
    clock.advance(std::chrono::seconds(45));
    EXPECT_EQ(clipboard.text.value_or(QString()), QString());
}

TEST_F(RecoveryCodeViewTest, DownloadSavesThePrivateCodeFileUnderTheDatedName) {
    RecoveryCodeView* recovery = makeView(kShownCode);
    // The path is used as the dialog gives it: no extension is added.
    const QString target = folderPath("my-code");
    picker.answers.push_back(target);
    button(recovery, "downloadRecoveryCode")->click();
    ASSERT_TRUE(processEventsUntil([&] { return !shownMessage().isEmpty(); }));
    EXPECT_EQ(shownMessage(), QStringLiteral("Recovery code saved."));

    // Checked before front() is used, and it also shows that one click asks only once.
    ASSERT_EQ(picker.requests.size(), 1u);
    const SaveLocationPicker::Request& asked = picker.requests.front();
    EXPECT_EQ(asked.suggestedName, QStringLiteral("zelvon-account-recovery-code-2026-03-07.txt"));
    EXPECT_EQ(asked.typeLabel, QStringLiteral("Text"));
    EXPECT_EQ(asked.extension, QStringLiteral("txt"));
    EXPECT_EQ(asked.confirmLabel, QStringLiteral("Save"));

    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Calling back() on an empty byte array is undefined, so an empty file has to stop the test
    // here.
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_EQ(bytes.back(), '\n');
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // The last empty entry is what split leaves after the final newline: eight lines of text give
    // nine entries.
    const QStringList expected = {
        QStringLiteral("Zelvon account recovery code"),
        QStringLiteral("Created 2026-03-07"),
        QString(),
        QStringLiteral("This code opens your account if you forget the master password."),
        QStringLiteral("Creating a new recovery code makes this one stop working."),
        QStringLiteral("Keep this file somewhere safe, outside the vault, or print it and delete the file."),
        QString(),
        kShownCode,
        QString(),
    };
    EXPECT_EQ(lines, expected);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    // The mask drops the file type bits. 0600 lets the owner read and write and gives group and
    // others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RecoveryCodeViewTest, CancellingOrAnUnusableTargetSavesNothing) {
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("chosen-folder")));
    struct Case {
        const char* name;
        std::optional<QString> answer;
        QString message;
    };
    // The cancel comes first because it expects no message; one left showing by the refused folder
    // would spoil that check.
    const Case cases[] = {
        {"cancelled", std::nullopt, QString()},
        {"a folder", folderPath("chosen-folder"),
         QStringLiteral("That location cannot be used. Choose a new file name.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecoveryCodeView* recovery = makeView(kShownCode);
        picker.answers.push_back(c.answer);
        // Requests pile up over the cases, so the wait looks for one more than before the click:
        // more than 0, then more than 1.
        const std::size_t asked = picker.requests.size();
        button(recovery, "downloadRecoveryCode")->click();
        // A refusal comes back from the writer's thread; a cancel ends at once.
        ASSERT_TRUE(processEventsUntil(
            [&] { return picker.requests.size() > asked && (c.message.isEmpty() || !shownMessage().isEmpty()); }));
        // One more turn of the event loop gives an unwanted late message the chance to appear
        // before its absence is checked.
        processEvents();
        EXPECT_EQ(shownMessage(), c.message);
        if (!c.message.isEmpty()) {
            EXPECT_TRUE(snackBar()->isError());
        }
        // Hidden entries are listed too, so a leftover temporary file with a dot name would be
        // noticed.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("chosen-folder")});
        EXPECT_TRUE(QDir(folderPath("chosen-folder")).isEmpty());
        delete recovery;
    }
}

} // namespace
} // namespace zelvon::test
