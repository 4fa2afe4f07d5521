// One set of white space for every reader of typed or pasted codes.
#include <QString>
#include <gtest/gtest.h>

#include "base/text_space.h"
#include "crypto/org_identity.h"
#include "crypto/recovery_code.h"
#include "crypto/totp.h"

namespace zelvon {
namespace {

struct SpaceCase {
    char32_t c;
    bool space;
};

// What \s matches in JavaScript, and a few look-alikes it does not.
const SpaceCase spaceTable[] = {
    {0x0009, true},  {0x000A, true},  {0x000B, true},  {0x000C, true},  {0x000D, true},  {0x0020, true},
    {0x00A0, true},  {0x1680, true},  {0x2000, true},  {0x2005, true},  {0x200A, true},  {0x2028, true},
    {0x2029, true},  {0x202F, true},  {0x205F, true},  {0x3000, true},  {0xFEFF, true},  {0x0085, false},
    {0x180E, false}, {0x200B, false}, {0x200C, false}, {0x2060, false}, {0x001F, false}, {0x0041, false},
};

QString charText(char32_t c) {
    return QString::fromUcs4(&c, 1);
}

// Puts the character before the code, after its fourth character and behind it, and asks whether
// the normalised form is unchanged. A reader that throws counts as not skipping.
bool recoveryReaderSkips(char32_t c) {
    const QString code = generateRecoveryCode();
    const QString spaced = charText(c) + code.left(4) + charText(c) + code.mid(4) + charText(c);
    try {
        return normalizeRecoveryCode(spaced) == normalizeRecoveryCode(code);
    } catch (const std::exception&) {
        return false;
    }
}

// The same test with the character also in the middle of the 16-character secret. The letter A
// from the table is valid base32, so nothing is thrown for it; the longer input decodes to other
// bytes.
bool base32ReaderSkips(char32_t c) {
    const QString secret = QStringLiteral("JBFHX9CSUMMI2IFV");
    const QString spaced = charText(c) + secret.left(8) + charText(c) + secret.mid(8) + charText(c);
    try {
        return base32Decode(spaced) == base32Decode(secret);
    } catch (const std::exception&) {
        return false;
    }
}

// Unlike the two above, puts the character only at the ends. A proof made from the spaced code
// must verify against the plain one, which needs both to be read as the same code.
bool inviteReaderTrims(char32_t c) {
    const std::string code = createInviteCode();
    const QString spacedText = charText(c) + QString::fromStdString(code) + charText(c);
    const std::string spaced = spacedText.toStdString();
    try {
        const std::string proof = createInviteProof(spaced, "statement", "org-1");
        return verifyInviteProof(proof, code, "statement", "org-1");
    } catch (const std::exception&) {
        return false;
    }
}

TEST(TextSpace, TheThreeReadersShareOneTable) {
    for (const SpaceCase& row : spaceTable) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(row.c));
        EXPECT_EQ(isTextSpace(row.c), row.space);
        EXPECT_EQ(recoveryReaderSkips(row.c), row.space) << "recovery code";
        EXPECT_EQ(base32ReaderSkips(row.c), row.space) << "base32 secret";
        EXPECT_EQ(inviteReaderTrims(row.c), row.space) << "invite code";
    }
}

TEST(TextSpace, TrimsOnlyTheEnds) {
    // The space between a and b stays.
    EXPECT_EQ(trimTextSpace(u"\uFEFF a b\u3000\n"), QStringLiteral("a b"));
    // U+0085 is outside the shared set, so it stays even at the ends.
    EXPECT_EQ(trimTextSpace(u"\u0085x\u0085"), QStringLiteral("\u0085x\u0085"));
    EXPECT_EQ(trimTextSpace(u" \t "), QString());
}

} // namespace
} // namespace zelvon
