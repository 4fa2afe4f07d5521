#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/items/password_tools.h"

using namespace zelvon;

namespace {

bool hasCharFrom(const std::string& text, std::string_view set) {
    return text.find_first_of(set) != std::string::npos;
}

TEST(GeneratePassword, LengthAndCharactersFollowTheOptions) {
    struct Case {
        PasswordOptions options;
        int length;
    };
    const PasswordOptions all;
    const Case cases[] = {
        {all, 20},
        {all.copyWith({.length = 8}), 8},
        {all.copyWith({.length = 64}), 64},
        {all.copyWith({.length = 2}), 4}, // never fewer characters than enabled sets
        {all.copyWith({.length = -5}), 4},
        {all.copyWith({.length = 12, .uppercase = false, .digits = false, .symbols = false}), 12},
        {all.copyWith({.length = 0, .uppercase = false, .digits = false, .symbols = false}), 1},
        {all.copyWith({.length = 3, .digits = false}), 3},
        {all.copyWith({.length = 16, .uppercase = false, .symbols = false}), 16},
        {all.copyWith({.symbols = false}), 20},
    };
    for (const Case& c : cases) {
        const std::string allowed = std::string(kPasswordLowercase) +
                                    (c.options.uppercase ? std::string(kPasswordUppercase) : "") +
                                    (c.options.digits ? std::string(kPasswordDigits) : "") +
                                    (c.options.symbols ? std::string(kPasswordSymbols) : "");
        for (int round = 0; round < 50; ++round) {
            const std::string password = generatePassword(c.options).toStdString();
            ASSERT_EQ(static_cast<int>(password.size()), c.length) << c.options.length;
            EXPECT_EQ(password.find_first_not_of(allowed), std::string::npos) << password;
            // Every enabled set occurs at least once.
            EXPECT_TRUE(hasCharFrom(password, kPasswordLowercase)) << password;
            EXPECT_EQ(hasCharFrom(password, kPasswordUppercase), c.options.uppercase) << password;
            EXPECT_EQ(hasCharFrom(password, kPasswordDigits), c.options.digits) << password;
            EXPECT_EQ(hasCharFrom(password, kPasswordSymbols), c.options.symbols) << password;
        }
    }
    EXPECT_EQ(PasswordOptions().length, 20);
    EXPECT_EQ(all.copyWith({.digits = false}).length, 20);
}

TEST(GeneratePassword, DrawsEveryAllowedCharacterAndNoLookAlike) {
    // 400 passwords of 64 characters: each of the 70 characters is expected about 365 times, so a character that
    // never comes up means it cannot be drawn.
    std::map<char, int> seen;
    for (int i = 0; i < 400; ++i)
        for (const QChar ch : generatePassword(PasswordOptions{.length = 64}))
            ++seen[static_cast<char>(ch.unicode())];
    const std::string allowed = std::string(kPasswordLowercase) + std::string(kPasswordUppercase) +
                                std::string(kPasswordDigits) + std::string(kPasswordSymbols);
    EXPECT_EQ(allowed.size(), 70u);
    for (const char ch : allowed)
        EXPECT_GT(seen[ch], 0) << ch;
    for (const char ch : std::string("lIO01"))
        EXPECT_EQ(seen.count(ch), 0u) << ch;
    EXPECT_EQ(seen.size(), 70u);

    // Not one fixed order: positions are shuffled, so the first character is not always lower case.
    std::set<bool> firstIsLower;
    for (int i = 0; i < 64; ++i)
        firstIsLower.insert(
            hasCharFrom(generatePassword(PasswordOptions{.length = 4}).left(1).toStdString(), kPasswordLowercase));
    EXPECT_EQ(firstIsLower.size(), 2u);
}

TEST(PasswordStrength, ScoresFollowTheEstimatedBits) {
    const std::pair<const char*, int> cases[] = {
        {"", 0},
        {"abcdefg", 0},           // 7 x log2(26) = 32.9 bits
        {"abcdefgh", 1},          // 37.6
        {"abcde12345", 1},        // 10 x log2(36) = 51.7
        {"Abcdefghijk1", 2},      // 12 x log2(62) = 71.5
        {"Abcdefgh12345!?x", 3},  // 16 x log2(92) = 104.4
        {"Abcdefgh12345!?xy", 4}, // 17 x log2(92) = 110.9
        {"        ", 1},          // 8 x log2(30) = 39.3: a space is "any other character"
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0},         // seven "é": 34.3
        {"\xF0\x9F\x94\x91", 0},                                                 // one emoji is two UTF-16 units: 9.8
        {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", 1}, // eight units: 39.3
    };
    // The same score whether the password is a widget's text or a secret read as UTF-8.
    for (const auto& [text, score] : cases) {
        EXPECT_EQ(passwordStrength(QString::fromUtf8(text)), score) << text;
        EXPECT_EQ(passwordStrength(SecretText(std::string_view(text))), score) << text;
    }

    const char* names[] = {"Very weak", "Weak", "Fair", "Strong", "Very strong"};
    for (int score = 0; score <= 4; ++score)
        EXPECT_EQ(passwordStrengthName(score).toStdString(), names[score]);
}

TEST(WeakPassword, CommonPasswordsWithTrailingDigitsOrPunctuationAreWeak) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},              // empty: reported elsewhere, not as weak
        {"abcdefgh", true},       // scores 1
        {"Password2024!", true},  // common word, digits and punctuation appended
        {"PASSWORD!!!???", true}, // upper case does not matter
        {"P@ssw0rd2024#", true},  // "@" is kept, the look-alike form is on the list
        {"Password#2024", false}, // digits after the punctuation are not taken off
        {"qwertyuiop...", true},  // punctuation alone
        {"1234567890!!", true},   // a run of digits
        {"Iloveyou99$", true},
        {"passwordX", true},     // letter appended: weak only because it scores 1 (51.3 bits)
        {"Passwordxyz!", false}, // letters appended and a score above 1: not weak
        {"Qwerty123Zz!", false},
        {"correct-horse-battery-staple", false},
        {"Xk7#mQ2$vL9p", false},
    };
    for (const auto& [text, weak] : cases) {
        EXPECT_EQ(isWeakPassword(QString::fromUtf8(text)), weak) << text;
        EXPECT_EQ(isWeakPassword(SecretText(std::string_view(text))), weak) << text;
    }
    EXPECT_EQ(passwordStrength(QStringLiteral("passwordX")), 1);
    EXPECT_GE(passwordStrength(QStringLiteral("Password2024!")), 2) << "weak through the list, not the score";

    EXPECT_EQ(commonPasswords().size(), 30u);
    for (const std::string_view entry : commonPasswords()) {
        const QString text = QString::fromLatin1(entry.data(), static_cast<qsizetype>(entry.size()));
        EXPECT_EQ(text, text.toLower());
        EXPECT_TRUE(isWeakPassword(text + QStringLiteral("!!")));
    }
}

} // namespace
