// The running program's version and the order of version texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvon {

// The version of the running program, as its version record gives it.
struct AppVersion {
    std::string version;    // for example "1.4.2"
    std::int64_t build = 0; // 0 when it cannot be read

    // The value that stands for a version that is not known.
    static AppVersion unknown() { return {}; }
    // From the two texts of a version record; a build text that is not a decimal integer gives build 0.
    static AppVersion fromRecord(std::string_view versionText, std::string_view buildText);

    bool isKnown() const { return !version.empty() && build > 0; }
    // "1.4.2 (345)" when known, else "unknown".
    std::string toString() const;

    bool operator==(const AppVersion&) const = default;
};

// The version record of this build (set when it is built).
AppVersion platformAppVersion();

// Orders two version texts: -1, 0 or 1. A pre-release or build suffix (from the first "-" or "+") is ignored;
// the rest is read as dot-separated decimal numbers, missing numbers and pieces that are not numbers count as 0.
int compareVersions(std::string_view a, std::string_view b);

// A decimal integer, optionally signed, white space around it allowed; none when the text is anything else or
// does not fit in 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);

} // namespace zelvon
