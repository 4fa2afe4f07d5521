/*
 * Pins down what an ApiException reports when its optional fields are left out, how status and
 * code together decide whether it means unauthorized, and that its details can be read as an
 * object whatever was passed in.
 */
#include <gtest/gtest.h>

#include "core/api/api_exception.h"

namespace zelvon {
namespace {

TEST(ApiException, AMessageAloneKeepsEveryDefault) {
    const ApiException e(QStringLiteral("Could not reach the Zelvon service. Check your connection and try again."));
    EXPECT_EQ(e.message(), QStringLiteral("Could not reach the Zelvon service. Check your connection and try again."));
    EXPECT_STREQ(e.what(), "Could not reach the Zelvon service. Check your connection and try again.");
    EXPECT_FALSE(e.status().has_value());
    EXPECT_FALSE(e.code().has_value());
    EXPECT_FALSE(e.retryAfter().has_value());
    EXPECT_TRUE(e.fieldErrors().empty());
    EXPECT_TRUE(e.details().is_object());
    EXPECT_TRUE(e.details().empty());
    EXPECT_FALSE(e.isUnauthorized());
}

TEST(ApiException, UnauthorizedIsTheCodeOrA401WithoutOne) {
    struct Case {
        std::optional<int> status;
        std::optional<std::string> code;
        bool unauthorized;
    };
    // A code, when present, decides alone: "unauthenticated" counts even with a 403, while
    // "device_pending" does not count even with a 401. The status matters only without a code.
    const Case cases[] = {
        {403, "unauthenticated", true},          {401, std::nullopt, true},  {401, "device_pending", false},
        {std::nullopt, "unauthenticated", true}, {403, std::nullopt, false}, {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ApiException(QStringLiteral("x"), {.status = c.status, .code = c.code}).isUnauthorized(),
                  c.unauthorized);
}

TEST(ApiException, DetailsAreAlwaysAnObject) {
    // An array is not kept as it is; callers can look up members without checking the type first.
    EXPECT_TRUE(ApiException(QStringLiteral("x"), {.details = Json::array({1})}).details().is_object());
    EXPECT_EQ(ApiException(QStringLiteral("x"), {.details = Json{{"a", 1}}}).details(), (Json{{"a", 1}}));
}

} // namespace
} // namespace zelvon
