// The password generator, the strength score of a password and the check for weak and very common passwords.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <QString>

#include "base/secret_text.h"

namespace zelvon {

struct PasswordOptionsChanges;

// Settings of the generator. Lower-case letters are always used.
struct PasswordOptions {
    int length = 20;
    bool uppercase = true;
    bool digits = true;
    bool symbols = true;

    // A copy with the given values; a value left out keeps the current one.
    PasswordOptions copyWith(const PasswordOptionsChanges& changes) const;
};

struct PasswordOptionsChanges {
    std::optional<int> length{};
    std::optional<bool> uppercase{};
    std::optional<bool> digits{};
    std::optional<bool> symbols{};
};

// The character sets of the generator, in the order they are used. Look-alike characters are left out
// (l, I, O, 0, 1).
inline constexpr std::string_view kPasswordLowercase = "abcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kPasswordUppercase = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::string_view kPasswordDigits = "23456789";
inline constexpr std::string_view kPasswordSymbols = "!@#$%^&*-_=+?";

// A random password: one character of every enabled set, the rest drawn uniformly from all enabled sets
// together up to max(length, number of sets) characters, then shuffled (Fisher-Yates). Every draw comes from
// libsodium's uniform random source.
QString generatePassword(const PasswordOptions& options = {});

// 0 (very weak) to 4 (very strong), from the estimated bits: the length in UTF-16 code units times log2 of the
// pool (26 for a-z, 26 for A-Z, 10 for 0-9, 30 for anything else, each counted when present). Below 36 bits 0,
// below 60 1, below 80 2, below 110 3, else 4. The empty text scores 0.
int passwordStrength(const QString& text);
// The same score for a secret, read from its UTF-8 without a copy.
int passwordStrength(const SecretText& text);

// "Very weak", "Weak", "Fair", "Strong", "Very strong" for the scores 0 to 4.
QString passwordStrengthName(int score);

// True when a non-empty password scores 1 or less, or when, in lower case and with a trailing run of characters
// other than a-z, 0-9 and "@" removed (and then also with trailing digits removed), it is a very common
// password. The empty text is not weak.
bool isWeakPassword(const QString& text);
// The same answer for a secret; the lower-case copy it needs is wiped.
bool isWeakPassword(const SecretText& text);

// The built-in list of very common passwords, all in lower case.
std::span<const std::string_view> commonPasswords();

} // namespace zelvon
