/*
 * Pins how build settings text becomes an update configuration, how a platform and operating
 * system version are named, and where downloads are kept. Most cases start from a valid set of
 * settings, spoil or vary a field, parse it and look at the accessors. A value that fails its rule
 * comes back empty instead of raising an error, and isConfigured() then turns false. The platform
 * cases feed in fixed system strings, so they give the same answer on whatever machine runs them,
 * apart from a block compiled for 64-bit Linux.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>

#include "core/updates/update_config.h"

using namespace zelvon;

namespace {

// Encodes 32 bytes because the parser drops keys of other lengths; the byte value 7 has no meaning
// here.
const std::string kKey = toBase64Url(Bytes(32, 7));

// Gives settings that parse as configured, so when a test changes one field and isConfigured()
// turns false, that field is the cause.
UpdateBuildSettings complete() {
    return UpdateBuildSettings{"https://updates.example.org/zelvon", kKey, "stable", "direct", ""};
}

} // namespace

// Calls parse() without arguments, which reads the settings compiled into this build. The channel
// is still "stable" although there is no address or key, so a channel alone does not make a
// configuration usable.
TEST(UpdateConfig, ThisBuildDoesNotUpdateItself) {
    const UpdateConfig config = UpdateConfig::parse();
    EXPECT_FALSE(config.baseUri().has_value());
    EXPECT_TRUE(config.releaseKeys().empty());
    EXPECT_TRUE(config.installerPublisher().isEmpty());
    EXPECT_EQ(config.channel(), "stable");
    EXPECT_FALSE(config.storeInstall());
    EXPECT_FALSE(config.isConfigured());
}

TEST(UpdateConfig, CompleteSettingsGiveManifestAndSignatureAddresses) {
    UpdateBuildSettings settings = complete();
    // Outer spaces and all three trailing slashes have to go before the channel is appended, or
    // the manifest address would contain empty path segments.
    settings.baseUri = "  https://updates.example.org/updates///  ";
    settings.installerPublisher = "  CN=Example Publisher, O=Example  ";
    const UpdateConfig config = UpdateConfig::parse(settings);
    ASSERT_TRUE(config.isConfigured());
    EXPECT_EQ(config.installerPublisher(), QStringLiteral("CN=Example Publisher, O=Example"));

    const UpdatePlatform windows = UpdatePlatform::forSystem("winnt", "windows", "x86_64");
    EXPECT_EQ(config.manifestUri(windows).toString(),
              QStringLiteral("https://updates.example.org/updates/stable/windows-x64.json"));
    EXPECT_EQ(config.signatureUri(windows).toString(),
              QStringLiteral("https://updates.example.org/updates/stable/windows-x64.json.sig"));

    // With no path at all, the joining slash must still be put between host and channel.
    settings.baseUri = "https://updates.example.org";
    EXPECT_EQ(UpdateConfig::parse(settings).manifestUri(UpdatePlatform{"linux", "x64"}).toString(),
              QStringLiteral("https://updates.example.org/stable/linux-x64.json"));
}

TEST(UpdateConfig, BaseAddressMustBePlainHttps) {
    const char* refused[] = {
        "http://updates.example.org/",
        "https://updates.example.org/?a=1",
        "https://updates.example.org/?",
        "https://updates.example.org/#top",
        "https://me@updates.example.org/",
        "https:///updates",
        "updates.example.org/updates",
        "",
        "   ",
        "https://updates example.org/",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        UpdateBuildSettings settings = complete();
        settings.baseUri = text;
        const UpdateConfig config = UpdateConfig::parse(settings);
        EXPECT_FALSE(config.baseUri().has_value());
        EXPECT_FALSE(config.isConfigured());
    }
}

TEST(UpdateConfig, KeepsOnlyCanonical32ByteKeys) {
    UpdateBuildSettings settings = complete();
    const std::string good = toBase64Url(Bytes(32, 1));
    const std::string second = toBase64Url(Bytes(32, 2));
    // Of the six comma-separated pieces two survive, in their order: the first key after trimming
    // and the last after losing its newline. The blank pieces, the 31-byte key and the padded "="
    // spelling of a good key are dropped without spoiling their neighbours.
    settings.releaseKeys = " " + good + " ,, " + toBase64Url(Bytes(31, 1)) + "," + good + "=," + second + "\n,";
    EXPECT_EQ(UpdateConfig::parse(settings).releaseKeys(), (std::vector<Bytes>{Bytes(32, 1), Bytes(32, 2)}));

    // When no piece survives, the list is empty and the whole configuration counts as
    // unconfigured.
    settings.releaseKeys = toBase64Url(Bytes(31, 1)) + "," + good + "=";
    EXPECT_TRUE(UpdateConfig::parse(settings).releaseKeys().empty());
    EXPECT_FALSE(UpdateConfig::parse(settings).isConfigured());
}

TEST(UpdateConfig, ChannelAndInstallMode) {
    struct Case {
        const char* channel;
        const char* expected;
    };
    // Lower case letters, digits and inner hyphens pass, while a leading hyphen does not. The two
    // long entries sit on the limit: 32 characters are kept, 33 are refused.
    const Case channels[] = {
        {" beta-2 ", "beta-2"},
        {"Stable", ""},
        {"-beta", ""},
        {"0", "0"},
        {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
        {"abcdefghijklmnopqrstuvwxyz0123456", ""},
        {"be ta", ""},
        {"", ""},
    };
    for (const Case& c : channels) {
        SCOPED_TRACE(c.channel);
        UpdateBuildSettings settings = complete();
        settings.channel = c.channel;
        const UpdateConfig config = UpdateConfig::parse(settings);
        EXPECT_EQ(config.channel(), c.expected);
        EXPECT_EQ(config.isConfigured(), *c.expected != '\0');
    }

    // The mode is trimmed and then compared with case, so "Store" is not a store install.
    const std::pair<const char*, bool> modes[] = {
        {" store ", true}, {"store", true}, {"Store", false}, {"direct", false}, {"", false}};
    for (const auto& [mode, store] : modes) {
        SCOPED_TRACE(mode);
        UpdateBuildSettings settings = complete();
        settings.installMode = mode;
        EXPECT_EQ(UpdateConfig::parse(settings).storeInstall(), store);
    }
}

TEST(UpdatePlatform, NamesThePlatform) {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(UpdatePlatform::current(), (UpdatePlatform{"linux", "x64"}));
    EXPECT_EQ(UpdatePlatform::current().toString(), "linux-x64");
    EXPECT_TRUE(UpdatePlatform::currentOsVersion().has_value());
#endif
    EXPECT_EQ(UpdatePlatform::forSystem("winnt", "windows", "x86_64").toString(), "windows-x64");
    EXPECT_EQ(UpdatePlatform::forSystem("linux", "debian", "x86_64").toString(), "linux-x64");
    EXPECT_EQ(UpdatePlatform::forSystem("darwin", "macos", "arm64").toString(), "macos-arm64");
    // Android reports a Linux kernel, so the product name has to win here, whereas "debian" above
    // falls back to "linux".
    EXPECT_EQ(UpdatePlatform::forSystem("linux", "android", "arm64").os, "android");
}

TEST(UpdatePlatform, PicksTheOsVersionOutOfItsText) {
    // A version needs digits on both sides of a dot, so "Windows 10" gives nothing. In "build 12.
    // then 3.4." the 12 is passed over and the final dot is left off, giving "3.4".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC", "6.1.0"},
        {"\"Windows 10 Pro\" 10.0 (Build 19045)", "10.0"},
        {"Windows 10", std::nullopt},
        {"winnt 10.0.22631", "10.0.22631"},
        {"build 12. then 3.4.", "3.4"},
        {"v12.3.4.5.6", "12.3.4.5.6"},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(UpdatePlatform::osVersionIn(text), expected);
    }
}

TEST(UpdatesDirectory, LiesInTheApplicationSupportFolder) {
    // Test mode is a process-wide switch, so both paths are read while it is on. It is switched
    // off before the assertions because a failing ASSERT returns at once and would leave it on for
    // later tests.
    QStandardPaths::setTestModeEnabled(true);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString folder = updatesDirectory();
    QStandardPaths::setTestModeEnabled(false);
    ASSERT_FALSE(base.isEmpty());
    EXPECT_EQ(folder, QDir(base).filePath(QStringLiteral("updates")));
}
