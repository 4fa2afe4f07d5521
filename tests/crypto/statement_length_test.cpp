// The statement length limit counts characters as UTF-16 code units, like the envelope limit.
#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "crypto/encoding.h"
#include "crypto/statements.h"

namespace zelvon {
namespace {

QString statementFailure(const std::string& value) {
    try {
        parseStatement(value, std::nullopt);
    } catch (const CryptoError& e) {
        return e.message();
    }
    return QStringLiteral("(no failure)");
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(StatementLength, CountsUtf16UnitsNotBytes) {
    const QString tooLong = QStringLiteral("Statement must be a string");
    // Two bytes each, one unit each: at the limit in units, twice the limit in bytes.
    EXPECT_NE(statementFailure(repeated("\xC3\xA9", kMaxStatementLength)), tooLong);
    EXPECT_EQ(statementFailure(repeated("\xC3\xA9", kMaxStatementLength + 1)), tooLong);
    // Four bytes and two units each.
    EXPECT_NE(statementFailure(repeated("\xF0\x9F\x98\x80", kMaxStatementLength / 2)), tooLong);
    EXPECT_EQ(statementFailure(repeated("\xF0\x9F\x98\x80", kMaxStatementLength / 2) + "A"), tooLong);
}

TEST(StatementLength, Utf16LengthOfUtf8Text) {
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("\xC3\xA9\xE2\x82\xAC"), 2u);
    EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80x"), 3u);
}

} // namespace
} // namespace zelvon
