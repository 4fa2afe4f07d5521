/*
 * Decides whether a downloaded release manifest may be acted on. Sizes come first, then a
 * signature over the raw bytes, and only then is the JSON parsed and its fields read, so unsigned
 * content never reaches the parser. The small readers at the top answer null or none for a value
 * they cannot use, and their callers turn that into an UpdateRefused, which ends the check at the
 * first failure. What passes is gathered in a Fields value and becomes an UpdateManifest, which
 * then compares itself with the running version.
 */
#include "core/updates/manifest_verifier.h"

#include <algorithm>
#include <limits>
#include <map>

#include <date/date.h>

#include "base/ascii.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "crypto/keys.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxTextLength = 2048;   // UTF-16 code units
constexpr std::size_t kMaxReleaseNotes = 8000; // UTF-16 code units
constexpr std::size_t kMaxListEntries = 8;
constexpr std::size_t kMaxSignatureLines = 4;
constexpr std::int64_t kMaxArtifactSize = 1'073'741'824;
// Compared with ">", so a manifest valid for exactly 90 days (90 * 86,400 = 7,776,000 seconds)
// still passes.
constexpr auto kMaxValidity = std::chrono::seconds(7'776'000);  // 90 days
constexpr auto kFutureTolerance = std::chrono::seconds(86'400); // one day

// Both throwing helpers are noreturn, so the code after a failed check may dereference the pointer
// or optional just tested.
[[noreturn]] void refuse(UpdateRefusal kind, const char* message) {
    throw UpdateRefused(kind, QString::fromUtf8(message));
}

// The word is a member's name or a short phrase and ends up in the message, so it has to be valid
// UTF-8.
[[noreturn]] void malformed(std::string_view word) {
    throw UpdateRefused(UpdateRefusal::malformed, QStringLiteral("The update information is malformed (") +
                                                      QString::fromUtf8(word.data(), qsizetype(word.size())) +
                                                      QStringLiteral(")."));
}

// Length in UTF-16 code units of text that is already valid UTF-8.
std::size_t utf16Length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) add nothing. A two-byte "é" counts 1; a four-byte emoji
        // starting with 0xF0 counts 2, the length QString would report for it.
        if ((c & 0xC0) != 0x80)
            ++n; // one unit per code point ...
        if (c >= 0xF0)
            ++n; // ... and a second for those outside the basic plane
    }
    return n;
}

// The pointer refers into the object and lives no longer than it. A key that is present with the
// value null gives a non-null pointer, which is why optional members go through isAbsent.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent or null.
bool isAbsent(const Json* value) {
    return value == nullptr || value->is_null();
}

// A JSON string of at most 2048 UTF-16 code units.
const std::string* validText(const Json* value) {
    if (value == nullptr || !value->is_string())
        return nullptr;
    const std::string& text = value->get_ref<const std::string&>();
    // Text that is too long gives the same null as a missing or non-string value, so callers
    // report all three alike.
    return utf16Length(text) <= kMaxTextLength ? &text : nullptr;
}

// A JSON integer that fits in 64 signed bits.
std::optional<std::int64_t> integer(const Json* value) {
    if (value == nullptr || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        // Non-negative numbers are held as unsigned. Without this bound 9223372036854775808 would
        // turn negative in the cast; here it gives none.
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

// The number 1, written as an integer or not.
bool isOne(const Json* value) {
    if (value == nullptr || !value->is_number())
        return false;
    // Both 1 and 1.0 pass. An integer too large for integer() gives none, which does not equal 1.
    if (value->is_number_float())
        return value->get<double>() == 1.0;
    return integer(value) == 1;
}

// \d+(\.\d+){0,maxGroups} from position i; answers the end, or npos.
std::size_t dottedNumbersEnd(std::string_view text, std::size_t i, int maxGroups) {
    const auto digitsEnd = [&](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && isAsciiDigit(text[end]))
            ++end;
        // Answers the start position itself when no digit stands there; both uses below rely on
        // that to detect an empty number.
        return end;
    };
    std::size_t end = digitsEnd(i);
    if (end == i)
        return std::string_view::npos;
    // Stopping at the group limit is not a failure: "1.2.3.4.5" with maxGroups 3 answers 7, the
    // position of the last dot. Callers must compare the end with the text's length. A dot without
    // a digit after it, as in "1.", gives npos.
    for (int group = 0; group < maxGroups && end < text.size() && text[end] == '.'; ++group) {
        const std::size_t next = digitsEnd(end + 1);
        if (next == end + 1)
            return std::string_view::npos;
        end = next;
    }
    return end;
}

// ^\d+(\.\d+){0,3}([-+][0-9A-Za-z.-]{1,32})?$
bool isVersionText(std::string_view text) {
    const std::size_t end = dottedNumbersEnd(text, 0, 3);
    if (end == std::string_view::npos)
        return false;
    if (end == text.size())
        return true;
    // The end is inside the text here, because the two returns above took npos and the full
    // length. In "1.2.3-beta.1" it is 5 and the suffix is "beta.1"; a fifth number group fails
    // here on its dot.
    if (text[end] != '-' && text[end] != '+')
        return false;
    const std::string_view suffix = text.substr(end + 1);
    if (suffix.empty() || suffix.size() > 32)
        return false;
    for (char c : suffix)
        if (!(isAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-'))
            return false;
    return true;
}

// ^\d+(\.\d+){0,3}$
bool isOsVersionText(std::string_view text) {
    // npos never equals a real length, so this one comparison refuses both a bad number and any
    // trailing text.
    return dottedNumbersEnd(text, 0, 3) == text.size();
}

// ^[a-z0-9.-]{1,253}$
bool isHostName(std::string_view text) {
    // Names are not normalised: capitals, a port's ":" and a wildcard's "*" all fail.
    if (text.empty() || text.size() > 253)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '.' || c == '-'))
            return false;
    return true;
}

// 64 lower-case hexadecimal digits, read as 32 bytes.
std::optional<Bytes> sha256Digest(const Json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    // The exact length keeps the index 2 * i + 1 in range below, up to 63.
    if (text.size() != 64)
        return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (isAsciiDigit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    Bytes digest(32);
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // The first digit of a pair is the high half: "a7" gives 10 * 16 + 7 = 167.
        digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return digest;
}

// Dates are required, so a missing, non-string, overlong or unparsable value is refused under the
// member's own name.
TimePoint timeMember(const Json& object, const char* key) {
    const std::string* text = validText(member(object, key));
    if (text == nullptr)
        malformed(key);
    const std::optional<TimePoint> time = parseUpdateTime(*text);
    if (!time)
        malformed(key);
    return *time;
}

// QUrl keeps the scheme in lower case, so "HTTPS" in the text also matches.
bool isSecureDownloadUrl(const QUrl& url) {
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

// None means the entry is skipped, while a throw refuses the whole manifest. The kind is compared
// with the platform last, so an entry for another platform must still have a valid address, size
// and hash.
std::optional<UpdateArtifact> readArtifact(const Json& entry, const std::string& os) {
    if (!entry.is_object())
        malformed("artifact");

    const std::string* urlText = validText(member(entry, "url"));
    if (urlText == nullptr)
        malformed("url");
    const QUrl url(QString::fromStdString(*urlText), QUrl::StrictMode);
    if (!isSecureDownloadUrl(url))
        refuse(UpdateRefusal::insecureUrl, "The update download address is not a secure (https) address.");

    const std::optional<std::int64_t> size = integer(member(entry, "size"));
    if (!size || *size < 1)
        malformed("size");
    // Exactly 1 GiB passes. A larger size is well formed, hence tooLarge and not malformed.
    if (*size > kMaxArtifactSize)
        refuse(UpdateRefusal::tooLarge, "The update is too large.");

    std::optional<Bytes> sha256 = sha256Digest(member(entry, "sha256"));
    if (!sha256)
        malformed("sha256");

    const std::string* kind = validText(member(entry, "kind"));
    if (kind == nullptr)
        malformed("kind");

    // For a system without an entry in installerKinds this list is empty, and every well-formed
    // artifact is dropped.
    const std::vector<std::string>& kinds = installerKinds(os);
    if (std::find(kinds.begin(), kinds.end(), *kind) == kinds.end())
        return std::nullopt; // an installer for another platform
    return UpdateArtifact{url, *size, std::move(*sha256), *kind};
}

// At most 8000 UTF-16 code units, never ending in half of a surrogate pair.
QString cutReleaseNotes(const std::string& text) {
    QString notes = QString::fromStdString(text);
    if (static_cast<std::size_t>(notes.size()) > kMaxReleaseNotes) {
        qsizetype keep = static_cast<qsizetype>(kMaxReleaseNotes);
        // If the unit at index 7999 opens a surrogate pair, its other half lies just past the cut,
        // so 7999 units are kept.
        if (notes.at(keep - 1).isHighSurrogate())
            --keep;
        notes.truncate(keep);
    }
    return notes;
}

} // namespace

const std::vector<std::string>& installerKinds(std::string_view os) {
    // The transparent std::less<> lets find take the string_view without building a std::string.
    static const std::map<std::string, std::vector<std::string>, std::less<>> kinds = {
        {"windows", {"msix", "exe", "msi"}},
        {"macos", {"dmg", "pkg"}},
        {"linux", {"appimage", "deb", "rpm"}},
    };
    // Static because a reference to it is returned and must outlive the call.
    static const std::vector<std::string> none;
    const auto it = kinds.find(os);
    return it == kinds.end() ? none : it->second;
}

std::optional<TimePoint> parseUpdateTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.f]Z
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    // The shape has 19 characters, so with the "Z" at least 20 are needed; this also keeps every
    // fixed index below in range.
    if (text.size() < shape.size() + 1 || text.back() != 'Z')
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isAsciiDigit(text[i]) : text[i] != shape[i])
            return std::nullopt;
    }
    // Relies on the shape check above: each position read here is already known to hold a digit.
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    std::int64_t micros = 0;
    // What stands between the seconds and the "Z": empty, or a fraction such as ".25".
    const std::string_view rest = text.substr(shape.size(), text.size() - shape.size() - 1);
    if (!rest.empty()) {
        const std::string_view fraction = rest.substr(1);
        if (rest.front() != '.' || fraction.empty() || fraction.size() > 9)
            return std::nullopt;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            if (!isAsciiDigit(fraction[i]))
                return std::nullopt;
            // Digits past the sixth are checked but dropped, so ".1234567" gives 123456 without
            // rounding.
            if (i < 6)
                micros = micros * 10 + (fraction[i] - '0');
        }
        // Pads short fractions: ".25" has read 25 and is multiplied by 10 four times, giving
        // 250000 microseconds.
        for (std::size_t i = fraction.size(); i < 6; ++i)
            micros *= 10;
    }
    const date::year_month_day day{date::year{number(0, 4)}, date::month{static_cast<unsigned>(number(5, 2))},
                                   date::day{static_cast<unsigned>(number(8, 2))}};
    const int hours = number(11, 2);
    const int minutes = number(14, 2);
    const int seconds = number(17, 2);
    // day.ok() refuses dates that do not exist, such as 30 February. A leap second written as 60
    // is refused too.
    if (!day.ok() || hours > 23 || minutes > 59 || seconds > 59)
        return std::nullopt;
    return TimePoint(date::sys_days(day)) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// Without minimum_supported_build in the manifest the minimum stays 0, so no build from 0 upwards
// is forced to update.
bool UpdateManifest::requiresUpdate(const AppVersion& running) const {
    return running.isKnown() && running.build < _f.minimumSupportedBuild;
}

// An equal version is enough when the build is higher: 1.2.0 build 42 is newer than 1.2.0 build
// 41.
bool UpdateManifest::isNewerThan(const AppVersion& running) const {
    return running.isKnown() && running.build < _f.build && compareVersions(_f.version, running.version) >= 0;
}

ManifestVerifier::ManifestVerifier(std::vector<Bytes> releaseKeys, UpdatePlatform platform, std::string channel)
    : _releaseKeys(std::move(releaseKeys))
    , _platform(std::move(platform))
    , _channel(std::move(channel)) {}

// Tries each usable signature line against each key of the right length; one match is enough, so a
// file can carry signatures by several keys. With no keys the answer is false.
bool ManifestVerifier::_signed(ByteView manifest, ByteView signatureFile) const {
    if (!isValidUtf8(signatureFile))
        return false;
    const QString text = utf8QString(signatureFile);
    std::size_t read = 0;
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the carriage return of Windows line ends.
        const QString line = rawLine.trimmed();
        if (line.isEmpty())
            continue;
        // Blank lines do not count, but lines that fail to decode do. A valid signature on the
        // fifth non-empty line is not reached.
        if (++read > kMaxSignatureLines)
            break;
        Bytes signature;
        try {
            signature = fromBase64Url(line);
        } catch (const CryptoError&) {
            // A line that cannot be decoded does not spoil the others.
            continue;
        }
        if (signature.size() != kEd25519SignatureBytes)
            continue;
        for (const Bytes& key : _releaseKeys) {
            // If libsodium is not loaded nothing can match, and verify refuses the manifest as
            // badly signed.
            if (key.size() != kEd25519PublicKeyBytes || !sodiumLoaded())
                continue;
            if (verifyDetached(signature, manifest, key))
                return true;
        }
    }
    return false;
}

// Steps run in the order of their numbers, and the first failure decides which refusal the caller
// sees. Both clock checks use the one time passed in.
UpdateManifest ManifestVerifier::verify(ByteView manifest, ByteView signatureFile,
                                        std::optional<TimePoint> newestIssuedAt, TimePoint now) const {
    // 1. Size, before anything is read.
    if (manifest.size() > kMaxManifestBytes || signatureFile.size() > kMaxSignatureBytes)
        refuse(UpdateRefusal::tooLarge, "The update manifest is too large.");

    // 2. The release signature over the exact bytes, before a single field is read.
    if (!_signed(manifest, signatureFile))
        refuse(UpdateRefusal::badSignature, "The update information is not signed by Zelvon's release key.");

    // 3, 4. Strict UTF-8 JSON (no byte-order mark), one object.
    static constexpr std::uint8_t bom[] = {0xEF, 0xBB, 0xBF};
    // A byte-order mark is itself valid UTF-8, so it needs its own test; the size test keeps the
    // comparison within the data.
    if (!isValidUtf8(manifest) || (manifest.size() >= 3 && std::equal(bom, bom + 3, manifest.begin())))
        malformed("not JSON");
    const Json json = parseJson(manifest);
    if (json.is_discarded())
        malformed("not JSON");
    if (!json.is_object())
        malformed("not an object");

    // 5, 6. Schema and product.
    if (!isOne(member(json, "schema")))
        malformed("unknown schema");
    // A missing or non-string product is a wrong target too, not a malformed manifest.
    const Json* product = member(json, "product");
    if (product == nullptr || !product->is_string() || product->get_ref<const std::string&>() != "zelvon")
        refuse(UpdateRefusal::wrongTarget, "The update is for another product.");

    // 7, 8. Platform, architecture and channel.
    const std::string* platform = validText(member(json, "platform"));
    if (platform == nullptr)
        malformed("platform");
    const std::string* arch = validText(member(json, "arch"));
    if (arch == nullptr)
        malformed("arch");
    const std::string* channel = validText(member(json, "channel"));
    if (channel == nullptr)
        malformed("channel");
    // Compared only once all three are known to be texts, so a missing member is malformed and a
    // differing one is a wrong target. Letter case counts.
    if (*platform != _platform.os || *arch != _platform.arch || *channel != _channel)
        refuse(UpdateRefusal::wrongTarget, "The update is for another platform or channel.");

    // 9 to 13. Dates.
    const TimePoint issuedAt = timeMember(json, "issued_at");
    const TimePoint expiresAt = timeMember(json, "expires_at");
    if (expiresAt <= issuedAt || expiresAt - issuedAt > kMaxValidity)
        malformed("bad validity period");
    // The expiry instant itself already counts as expired.
    if (!(now < expiresAt))
        refuse(UpdateRefusal::expired, "The update information has expired. Check your clock, or try again later.");
    if (issuedAt > now + kFutureTolerance)
        refuse(UpdateRefusal::expired, "The update information is dated in the future. Check your clock.");
    // An equal issue time passes, so the manifest accepted last can be checked again; only an
    // older one is stale, even though its signature is valid.
    if (newestIssuedAt && issuedAt < *newestIssuedAt)
        refuse(UpdateRefusal::stale, "The update server sent older information than this device has already seen.");

    // Members that are absent below keep the defaults of Fields.
    UpdateManifest::Fields fields;
    fields.issuedAt = issuedAt;

    // 14, 15. Version and build.
    const std::string* version = validText(member(json, "version"));
    if (version == nullptr || !isVersionText(*version))
        malformed("version");
    fields.version = *version;
    const std::optional<std::int64_t> build = integer(member(json, "build"));
    if (!build || *build < 1)
        malformed("build");
    fields.build = *build;

    // 16 to 19. Optional members; null counts as absent.
    if (const Json* value = member(json, "minimum_supported_build"); !isAbsent(value)) {
        const std::optional<std::int64_t> minimum = integer(value);
        if (!minimum)
            malformed("minimum_supported_build");
        fields.minimumSupportedBuild = *minimum;
    }
    if (const Json* value = member(json, "minimum_os"); !isAbsent(value)) {
        const std::string* text = validText(value);
        // An empty text is allowed and stored just as if the member were absent.
        if (text == nullptr || (!text->empty() && !isOsVersionText(*text)))
            malformed("minimum_os");
        fields.minimumOs = *text;
    }
    if (const Json* value = member(json, "critical"); !isAbsent(value)) {
        if (!value->is_boolean())
            malformed("critical");
        fields.critical = value->get<bool>();
    }
    // Only the type is checked here; the text is copied after the remaining members have passed.
    const Json* releaseNotes = member(json, "release_notes");
    if (!isAbsent(releaseNotes) && !releaseNotes->is_string())
        malformed("release_notes");

    // 20. Further hosts for redirected downloads.
    if (const Json* value = member(json, "allowed_hosts"); !isAbsent(value)) {
        // The limit counts the entries as written, before the set merges duplicates.
        if (!value->is_array() || value->size() > kMaxListEntries)
            malformed("allowed_hosts");
        for (const Json& entry : *value) {
            const std::string* host = validText(&entry);
            if (host == nullptr || !isHostName(*host))
                malformed("allowed_hosts");
            fields.allowedHosts.insert(*host);
        }
    }

    // 21, 22. Artifacts, in order; those for other platforms are dropped.
    if (const Json* value = member(json, "artifacts"); !isAbsent(value)) {
        // Entries for other platforms count towards the limit, because they are dropped only
        // afterwards.
        if (!value->is_array() || value->size() > kMaxListEntries)
            malformed("artifacts");
        for (const Json& entry : *value)
            if (std::optional<UpdateArtifact> artifact = readArtifact(entry, _platform.os))
                fields.artifacts.push_back(std::move(*artifact));
    }

    // Not read through validText: notes may exceed 2048 units, and overlong ones are shortened
    // instead of refused.
    if (!isAbsent(releaseNotes))
        fields.releaseNotes = cutReleaseNotes(releaseNotes->get_ref<const std::string&>());
    return UpdateManifest(std::move(fields));
}

} // namespace zelvon
