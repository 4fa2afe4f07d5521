// The autostart entry: named after the application id, starting the installed program by its name, and taking
// the place of the entry that earlier versions wrote.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/autostart.h"

namespace zelvon {
namespace {

// A configuration folder of the test's own for as long as it lives.
class AutostartConfig {
public:
    // Members initialise in declaration order, so the temporary folder exists and the old value is
    // saved before the body overwrites the variable. Paths must be asked for while this object
    // lives, or they point at the user's real configuration.
    AutostartConfig()
        : _saved(qgetenv("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(_dir.path()));
    }
    ~AutostartConfig() {
        // A null array means the variable was not set at all, so it is removed again instead of
        // being left behind as an empty string.
        if (_saved.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", _saved);
    }

    // The ASSERT macros need a void function, and a failure leaves only this helper, not the test
    // that called it. The folder is created first because the temporary directory starts out
    // empty.
    static void write(const QString& path, const QByteArray& text) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // A file that is missing or cannot be opened reads as empty, so a comparison with the expected
    // text fails instead of stopping the test.
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString folder() const { return _dir.path() + QStringLiteral("/autostart"); }

private:
    QTemporaryDir _dir;
    QByteArray _saved;
};

// What an earlier version wrote when start-at-login was turned on, from a build in the given folder.
QByteArray earlierAutostartText(const QByteArray& program) {
    // The path goes between the quotes unchanged, so callers pass it already escaped: for a folder
    // named "b" in quotes, each quote arrives as two backslashes and a quote.
    return "[Desktop Entry]\nType=Application\nName=Zelvon\nExec=\"" + program +
           "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Runs one entry through off, on and off again. The answer expected from set() is the state asked
// for: true after turning on, false after turning off, when the file must be gone too.
TEST(Autostart, TheEntryStartsTheInstalledProgramByNameAndValidates) {
    AutostartConfig config;
    EXPECT_EQ(AutostartEntry::path(), config.folder() + QStringLiteral("/com.zelvon.Zelvon.desktop"));
    AutostartEntry entry;
    EXPECT_FALSE(entry.enabled());
    EXPECT_TRUE(entry.set(true));
    const QByteArray text = AutostartConfig::read(AutostartEntry::path());
    EXPECT_EQ(text.toStdString(), "[Desktop Entry]\nType=Application\nName=Zelvon\nIcon=com.zelvon.Zelvon\n"
                                  "TryExec=zelvon\nExec=zelvon\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Nothing of the machine that built or ran the program: no folder at all.
    EXPECT_FALSE(text.contains('/'));

    // A missing validator fails the test instead of skipping it, so the format check cannot drop
    // out unnoticed.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate (desktop-file-utils, scripts/setup.sh) is needed";
    QProcess validate;
    validate.start(validator, {AutostartEntry::path()});
    // The limit is in milliseconds. The exit code and output below mean something only once the
    // process has ended, hence the fatal check.
    ASSERT_TRUE(validate.waitForFinished(60000));
    const QByteArray said = validate.readAllStandardOutput() + validate.readAllStandardError();
    EXPECT_EQ(validate.exitCode(), 0) << said.constData();
    // Silence is required as well as exit code 0, because the validator can print warnings about a
    // file it still accepts.
    EXPECT_TRUE(said.isEmpty()) << said.constData();

    EXPECT_FALSE(entry.set(false));
    EXPECT_FALSE(QFile::exists(AutostartEntry::path()));
}

TEST(Autostart, OnlyAnEntryThatStartsTheInstalledProgramAndIsNotHiddenCountsAsOn) {
    struct Case {
        const char* name;
        QByteArray text;
        bool enabled;
    };
    // Each variant edits its own copy, since replace() changes the array in place. The pattern
    // also matches inside TryExec=zelvon, so both lines change. An appended Hidden line lands in
    // the only group.
    const QByteArray ours = AutostartEntry::entryText();
    const std::vector<Case> cases = {
        {"as written", ours, true},
        {"hidden by the desktop's settings", ours + "Hidden=true\n", false},
        {"another program", QByteArray(ours).replace("Exec=zelvon", "Exec=zelvon-other"), false},
        {"a build's folder", QByteArray(ours).replace("Exec=zelvon", "Exec=\"/home/u/build/bin/zelvon\""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's file from being seen by the next.
        AutostartConfig config;
        AutostartConfig::write(AutostartEntry::path(), c.text);
        EXPECT_EQ(AutostartEntry().enabled(), c.enabled);
    }
}

TEST(Autostart, AnEarlierEntryMakesWayForExactlyOneCurrentEntry) {
    struct Case {
        const char* name;
        QByteArray earlier;  // zelvon.desktop before (empty: none)
        QByteArray current;  // com.zelvon.Zelvon.desktop before (empty: none)
        bool earlierRemains; // zelvon.desktop afterwards
        bool currentEnabled; // the current entry is there and on afterwards
    };
    const QByteArray earlierOn = earlierAutostartText("/home/u/src/zelvon/build/bin/zelvon");
    // The name and program merely begin like this program's own, which must not be enough for the
    // file to be removed.
    const QByteArray foreign = "[Desktop Entry]\nType=Application\nName=Zelvon tools\nExec=/opt/zt/zelvon-sync\n";
    const std::vector<Case> cases = {
        {"earlier entry on: moved", earlierOn, {}, false, true},
        {"earlier entry from a path with quotes and spaces",
         earlierAutostartText("/home/u/my \\\\\"b\\\\\"/zelvon"),
         {},
         false,
         true},
        {"earlier entry hidden: removed, nothing turned on", earlierOn + "Hidden=true\n", {}, false, false},
        {"both entries: the earlier one goes", earlierOn, AutostartEntry::entryText(), false, true},
        {"the current entry off stays off once the earlier one was hidden", earlierOn + "Hidden=true\n",
         AutostartEntry::entryText() + "Hidden=true\n", false, false},
        {"an entry of that name this program did not write", foreign, {}, true, false},
        {"nothing to move", {}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutostartConfig config;
        // Empty text means that no file is written, which differs from writing an empty file.
        if (!c.earlier.isEmpty())
            AutostartConfig::write(AutostartEntry::earlierPath(), c.earlier);
        if (!c.current.isEmpty())
            AutostartConfig::write(AutostartEntry::path(), c.current);
        AutostartEntry entry;
        entry.moveEarlierEntry();
        EXPECT_EQ(QFile::exists(AutostartEntry::earlierPath()), c.earlierRemains);
        EXPECT_EQ(entry.enabled(), c.currentEnabled);
        if (c.earlierRemains) {
            // Staying in place is not enough: a foreign entry must also keep its exact bytes.
            EXPECT_EQ(AutostartConfig::read(AutostartEntry::earlierPath()), c.earlier);
        }
    }
}

} // namespace
} // namespace zelvon
