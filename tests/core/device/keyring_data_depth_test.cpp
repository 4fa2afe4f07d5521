/*
 * Feeds the keyring decoder JSON nested 100,000 objects deep and expects its ordinary not-JSON
 * error.
 */
#include <gtest/gtest.h>

#include "core/device/keyring_data.h"

namespace zelvon {
namespace {

TEST(KeyringDataDepth, DataNested100000DeepIsNotJson) {
    std::string text = R"({"user":)";
    for (int i = 0; i < 100'000; ++i)
        text += R"({"a":)";
    // The braces balance, 100,000 for the loop and one for the outer object, so depth is what
    // stops the read.
    text += "\"x\"" + std::string(100'000, '}') + "}";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    try {
        KeyringData::decode(bytes);
        ADD_FAILURE() << "deep keyring data was read";
    } catch (const KeyringDataError& e) {
        EXPECT_STREQ(e.code(), "invalid_keyring_data");
        EXPECT_EQ(e.message(), QStringLiteral("The keyring data is not JSON."));
    }
}

} // namespace
} // namespace zelvon
