// Which key pins a new client starts from: given pins, then the build's pin list, then the built-in keys.
#include <gtest/gtest.h>

#include "core/https/http_zelvon_api.h"
#include "zelvon_build_settings.h"

namespace zelvon {
namespace {

using Pins = std::vector<std::string>;

// The built-in keys come through a callback, so the asked flag shows whether they were consulted,
// not just whether they were returned. In the trimming case, " ,b:1 ,, \tb:2\t," splits at its
// commas into five entries, three of them blank, which leaves b:1 and b:2.
TEST(StartingKeyPins, GivenPinsThenTheBuildListThenTheBuiltInKeys) {
    struct Case {
        const char* name;
        Pins given;
        std::string_view buildList;
        Pins expected;
        bool builtInAsked;
    };
    const Case cases[] = {
        {"given pins win", {"g:1"}, "b:1", {"g:1"}, false},
        {"the build list before the built-in keys", {}, "b:1, b:2", {"b:1", "b:2"}, false},
        {"entries trimmed, empty ones dropped", {}, " ,b:1 ,, \tb:2\t,", {"b:1", "b:2"}, false},
        {"an empty build list falls through", {}, "", {"k:1"}, true},
        {"a list of blanks falls through", {}, " , ", {"k:1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        const Pins pins = startingKeyPins(c.given, c.buildList, [&] {
            asked = true;
            return Pins{"k:1"};
        });
        EXPECT_EQ(pins, c.expected);
        EXPECT_EQ(asked, c.builtInAsked);
    }
}

TEST(StartingKeyPins, TheBuildListIsEmptyByDefault) {
    // With no pins given, this empty default makes a client fall through to the built-in keys, as
    // the fourth case above shows.
    EXPECT_TRUE(build_settings::serverKeyPins.empty());
}

} // namespace
} // namespace zelvon
