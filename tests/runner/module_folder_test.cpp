// Where the runner finds the application module: beside itself in a build, in the private library folder once
// installed.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "runner/engine.h"
#include "zelvon_build_settings.h"

namespace zelvon {
namespace {

TEST(ModuleFolder, BesideTheProgramInABuildElseInTheInstalledLibraryFolder) {
    QTemporaryDir root;
    const std::string top = root.path().toStdString();
    const auto touch = [&](const QString& relative) {
        ASSERT_TRUE(QDir(root.path()).mkpath(QFileInfo(relative).path()));
        QFile file(root.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    touch(QStringLiteral("build/bin/zelvon"));
    touch(QStringLiteral("build/bin/libzelvon_app.so"));
    touch(QStringLiteral("usr/bin/zelvon"));
    touch(QStringLiteral("usr/lib/x86_64-linux-gnu/zelvon/libzelvon_app.so"));
    const std::string installed = "../lib/x86_64-linux-gnu/zelvon";
    struct Case {
        const char* name;
        std::string executable;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"a build", top + "/build/bin/zelvon", top + "/build/bin"},
        {"an installed tree", top + "/usr/bin/zelvon", top + "/usr/lib/x86_64-linux-gnu/zelvon"},
        // Found nowhere: the install's folder, where the engine's load then says what is missing.
        {"a program alone", top + "/alone/zelvon", top + "/lib/x86_64-linux-gnu/zelvon"},
        {"no path", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appModuleFolderFor(c.executable, installed), c.folder);
    }
    // This build's own path leads from the program's folder to its library folder.
    const std::string fromProgram = build_settings::kModuleFolderFromProgram;
    EXPECT_TRUE(fromProgram.starts_with("../")) << fromProgram;
    EXPECT_TRUE(fromProgram.ends_with("/zelvon")) << fromProgram;
}

} // namespace
} // namespace zelvon
