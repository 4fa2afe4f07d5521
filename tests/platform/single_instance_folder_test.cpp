// Where the instance lock lives: only in a folder of this user's own.
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/single_instance.h"

namespace zelvon {
namespace {

// It only has to differ from root's 0, since the test that uses it runs as root alone.
constexpr uid_t nobodyUid = 65534;

TEST(SingleInstanceFolder, AFolderOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    QTemporaryDir dir;
    const QString foreign = dir.filePath(QStringLiteral("foreign"));
    ASSERT_TRUE(QDir().mkpath(foreign));
    // With mode 0700 the owner is the only thing left to object to.
    ASSERT_EQ(::chmod(QFile::encodeName(foreign).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), nobodyUid, nobodyUid), 0);

    LocalSingleInstance instance(foreign);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::unavailable);
    // Root could write here despite the foreign owner, so a missing file shows that the folder was
    // refused and not that creating the file failed.
    EXPECT_FALSE(QFileInfo::exists(instance.lockFilePath()));
    EXPECT_FALSE(instance.listen([](InstanceRequest) {}));
    EXPECT_FALSE(QFileInfo::exists(instance.windowSocketPath()));
}

TEST(SingleInstanceFolder, WithoutARuntimeFolderTheLockLivesInAPrivateFolderOfTheUser) {
    QTemporaryDir tmp;
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    // Read while TMPDIR points into the temporary folder; after the variables are restored the
    // answer could differ.
    const QString folder = LocalSingleInstance::defaultFolder();
    {
        // Built without a folder, so it uses the default one. The inner block ends it before the
        // environment is put back.
        LocalSingleInstance instance;
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::first);
    }
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTmp);

    // For user id 1000 the name is zelvon-1000, which keeps users who share one temporary folder
    // apart.
    EXPECT_EQ(folder, QDir(tmp.path()).filePath(QStringLiteral("zelvon-%1").arg(::geteuid())));
    struct stat st {};
    // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(SingleInstanceFolder, AFolderOthersMayWriteToOrALinkIsRefused) {
    QTemporaryDir dir;
    const QString open = dir.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(open));
    // Set explicitly because the umask would have taken bits away from the mode mkpath asks for.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    EXPECT_FALSE(LocalSingleInstance::preparePrivateFolder(open));

    const QString own = dir.filePath(QStringLiteral("own"));
    // The folder does not exist yet, so this call also creates it. Its success means the refusal
    // below is due to the link and not to the folder behind it.
    EXPECT_TRUE(LocalSingleInstance::preparePrivateFolder(own));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_EQ(::symlink(QFile::encodeName(own).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_FALSE(LocalSingleInstance::preparePrivateFolder(link));
}

} // namespace
} // namespace zelvon
