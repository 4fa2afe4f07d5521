/*
 * Reads decimal numbers and version texts, and orders versions piece by piece. Version pieces stay
 * digit strings from splitting to comparison, so their length is not bounded by an integer type;
 * only the build number is converted to 64 bits. A version piece that cannot be read counts as
 * zero, while parseDecimal reports failure and leaves the fallback to its caller.
 */
#include "core/updates/update_version.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <QString>

#include "base/ascii.h"
#include "zelvon_build_settings.h"

namespace zelvon {

namespace {

// White space is trimmed the way texts are trimmed everywhere else (Unicode white space included).
std::string trimmed(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

// The digits of a version piece without leading zeros ("" for zero); "" too for a piece that is not a number.
std::string pieceDigits(std::string_view piece) {
    const std::string text = trimmed(piece);
    if (text.empty())
        return {};
    for (char c : text)
        if (!isAsciiDigit(c))
            return {};
    // "007" becomes "7" and "000" becomes "", the same text that an unreadable piece gives.
    // compareDigits depends on this form.
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Compares two numbers given as digits without leading zeros, of any length.
int compareDigits(const std::string& a, const std::string& b) {
    // With no leading zeros the longer number is the larger one: "10" beats "9" by length,
    // although plain text order would put "9" last. Equal lengths make text order and numeric
    // order agree.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::string> versionNumbers(std::string_view version) {
    // Cut before splitting, so that dots inside a suffix add no pieces: "1.4.0-rc.2" gives "1",
    // "4" and "".
    const std::size_t suffix = version.find_first_of("-+");
    if (suffix != std::string_view::npos)
        version = version.substr(0, suffix);
    std::vector<std::string> numbers;
    while (true) {
        const std::size_t dot = version.find('.');
        // Without a further dot the position is npos and substr takes the whole rest. An empty
        // version therefore still yields one piece, "".
        numbers.push_back(pieceDigits(version.substr(0, dot)));
        if (dot == std::string_view::npos)
            break;
        version = version.substr(dot + 1);
    }
    return numbers;
}

} // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    const std::string t = trimmed(text);
    std::string_view digits = t;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // Only one sign is taken off; in "+-5" the second one fails the digit test below.
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (!isAsciiDigit(c))
            return std::nullopt;
    // Read with the sign so that the most negative value fits.
    std::string signedDigits;
    signedDigits.reserve(digits.size() + 1);
    if (negative)
        signedDigits.push_back('-');
    // from_chars accepts a minus but no plus, so "+42" is passed on as "42".
    signedDigits.append(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // 9223372036854775808 is one too large and gives none, while the same digits with a minus
    // still fit.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size())
        return std::nullopt;
    return value;
}

AppVersion AppVersion::fromRecord(std::string_view versionText, std::string_view buildText) {
    // An unreadable build becomes 0, which makes the whole version unknown even when its version
    // text is present.
    return AppVersion{std::string(versionText), parseDecimal(buildText).value_or(0)};
}

std::string AppVersion::toString() const {
    if (!isKnown())
        return "unknown";
    return version + " (" + std::to_string(build) + ")";
}

AppVersion platformAppVersion() {
    return AppVersion::fromRecord(build_settings::kAppVersion, build_settings::kAppBuildNumber);
}

int compareVersions(std::string_view a, std::string_view b) {
    const std::vector<std::string> x = versionNumbers(a);
    const std::vector<std::string> y = versionNumbers(b);
    const std::string zero;
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        // The shorter version is padded with zeros: "1.4" equals "1.4.0", and against "1.4.2" the
        // third round compares "" with "2" and gives -1.
        const int c = compareDigits(i < x.size() ? x[i] : zero, i < y.size() ? y[i] : zero);
        if (c != 0)
            return c;
    }
    return 0;
}

} // namespace zelvon
