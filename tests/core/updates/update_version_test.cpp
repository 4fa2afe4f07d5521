/*
 * Checks how version texts are ordered and how a version and build record becomes an AppVersion.
 * Both tests walk a table of cases under SCOPED_TRACE, which puts the inputs into the message when
 * a case fails, and they use EXPECT rather than ASSERT so that the remaining cases still run.
 */
#include <gtest/gtest.h>

#include "core/updates/update_version.h"

using namespace zelvon;

TEST(CompareVersions, OrdersVersionTexts) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10", "1.9", 1},
        {"2", "1.99.99", 1},
        {"1.2.3-beta.1", "1.2.3", 0}, // pre-release suffix ignored
        {"1.2.3+7", "1.2.3", 0},      // build suffix ignored
        {"1.2.3-beta+7", "1.2.3+9", 0},
        {"1.x.3", "1.0.3", 0}, // a piece that is not a number counts as 0
        {"", "0", 0},
        {"", "0.0.1", -1},
        {" 1 . 02 ", "1.2", 0}, // pieces are trimmed; leading zeros do not matter
        {"1.0x10", "1.0", 0},   // hexadecimal is not a decimal number
        {"1.2.3.4", "1.2.3.5", -1},
        {"99999999999999999999999", "9223372036854775807", 1}, // numbers of any length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
        // The swapped call must give the negated result: 1.10 against 1.9 gives 1, so 1.9 against
        // 1.10 gives -1.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected);
    }
}

TEST(AppVersion, ReadsTheVersionRecord) {
    struct Case {
        const char* version;
        const char* build;
        std::int64_t expectedBuild;
        bool known;
        const char* text;
    };
    // A record is known only with a version text and a build above 0. Build -3 is read and kept
    // yet stays unknown, while 12a is not read as a number and leaves 0.
    const Case cases[] = {
        {"1.4.2", "345", 345, true, "1.4.2 (345)"},
        {"1.4.2", "12a", 0, false, "unknown"},
        {"1.4.2", "", 0, false, "unknown"},
        {"1.4.2", "0", 0, false, "unknown"},
        {"1.4.2", "-3", -3, false, "unknown"},
        {"1.4.2", "99999999999999999999", 0, false, "unknown"}, // does not fit
        {"", "7", 7, false, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " / " + c.build);
        const AppVersion v = AppVersion::fromRecord(c.version, c.build);
        EXPECT_EQ(v.build, c.expectedBuild);
        EXPECT_EQ(v.isKnown(), c.known);
        EXPECT_EQ(v.toString(), c.text);
    }
    EXPECT_FALSE(AppVersion::unknown().isKnown());
    EXPECT_EQ(AppVersion::unknown(), AppVersion::fromRecord("", "x"));
}
