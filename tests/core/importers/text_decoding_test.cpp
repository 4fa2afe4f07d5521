/*
 * Checks the text helpers of the importers: decoding bytes, sniffing the start of a file, reading
 * loosely typed JSON values, splitting folders and URLs, and replacing character references. Most
 * tests are tables of inputs with exact results, since the helpers are meant to give something
 * sensible for malformed input and not to fail. Two tests go further: one tries sequences at many
 * positions in the output buffer, the other compares the entity scanner with a regular expression
 * on generated text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QRegularExpression>

#include "core/importers/text_decoding.h"
#include "import_test_util.h"

using namespace zelvon;
using test::formatErrorOf;

namespace {

// Takes int so that hex values and character literals can be mixed in one list; each value is cut
// to a byte.
Bytes raw(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Builds the string unit by unit, which allows a lone surrogate or a replacement character as an
// expected result.
QString units(std::initializer_list<char16_t> codes) {
    QString out;
    for (char16_t c : codes)
        out.append(QChar(c));
    return out;
}

} // namespace

TEST(DecodeText, ByteOrderMarksAndMalformedBytes) {
    struct Case {
        const char* what;
        Bytes bytes;
        QString text;
    };
    // A byte order mark selects the encoding and is dropped; without one the bytes are read as
    // UTF-8. A sequence that is valid so far but cut short gives one replacement: E2 82 becomes a
    // single U+FFFD. When the second byte already rules the sequence out, every byte is replaced
    // separately: after ED it may not exceed 9F, after F4 not 8F, and C0 can never start a
    // sequence, hence three, four and two replacements.
    const Case cases[] = {
        {"UTF-16 LE, odd last byte dropped", raw({0xFF, 0xFE, 0x41, 0x00, 0x42}), QStringLiteral("A")},
        {"UTF-16 BE", raw({0xFE, 0xFF, 0x00, 0x41}), QStringLiteral("A")},
        {"UTF-16 LE mark alone", raw({0xFF, 0xFE}), QString()},
        {"UTF-16 keeps a lone surrogate", raw({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0x00}), units({0xD800, u'A'})},
        {"UTF-8 mark", raw({0xEF, 0xBB, 0xBF, 'a', ',', 'b'}), QStringLiteral("a,b")},
        {"UTF-8 mark only in part", raw({0xEF, 0xBB}), units({0xFFFD})},
        {"lone FF", raw({0xFF}), units({0xFFFD})},
        {"plain UTF-8", test::bytesOf("caf\xC3\xA9 \xF0\x9F\x94\x91"),
         QString::fromUtf8("caf\xC3\xA9 \xF0\x9F\x94\x91")},
        {"truncated three-byte sequence is one replacement", raw({'a', 0xE2, 0x82}), units({u'a', 0xFFFD})},
        {"cut sequence then ASCII", raw({0xE2, 0x82, 'x'}), units({0xFFFD, u'x'})},
        {"encoded surrogate: each byte replaced", raw({0xED, 0xA0, 0x80}), units({0xFFFD, 0xFFFD, 0xFFFD})},
        {"overlong: each byte replaced", raw({0xC0, 0xAF}), units({0xFFFD, 0xFFFD})},
        {"beyond U+10FFFF", raw({0xF4, 0x90, 0x80, 0x80}), units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
        {"stray continuation in ASCII run", raw({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x80, 'i'}),
         QStringLiteral("abcdefgh") + units({0xFFFD, u'i'})},
        {"empty", Bytes{}, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeText(c.bytes), c.text) << c.what;
}

TEST(DecodeText, EverySequenceAtEveryPlaceOfTheStretchesDecodedAtOnce) {
    // ASCII is widened sixteen bytes at a time, also when a sequence follows within the sixteen: each sequence,
    // well-formed, cut or stray, is tried at every place of such a stretch and near the end of the input. It
    // decodes as it does alone, and the room past the text is left as it was or cleared, never written with
    // anything else.
    const char* const sequences[] = {"\xC2\x80", "\xC3\xA9", "\xDF\xBF", "\xE2\x82\xAC", "\xF0\x9F\x94\x91",
                                     "\xC3",     "\xE2\x82", "\x80",     "\xC0\xAF",     "\xC3\xC3\xA9"};
    // A value that none of the inputs decode to, so a stray write past the text can be told from
    // untouched room.
    constexpr char16_t kUntouched = 0xBEEF;
    for (const char* sequence : sequences) {
        // Decoding the sequence by itself gives the reference; the surrounding letters must not
        // change it.
        const QString alone = decodeText(test::bytesOf(sequence));
        // 0 to 33 letters in front place the sequence at each offset of two sixteen-byte stretches
        // and just past them.
        for (int before = 0; before < 34; ++before) {
            // The lengths around 16 decide whether a full stretch remains after the sequence; 0
            // puts a cut sequence at the very end.
            for (const int after : {0, 1, 7, 15, 16, 17}) {
                const Bytes bytes =
                    test::bytesOf(test::concat(std::string(before, 'x'), sequence, std::string(after, 'y')));
                // One unit per byte is enough, because no sequence yields more units than it has
                // bytes: four bytes give two. The eight extra units are there to be checked.
                std::vector<char16_t> room(bytes.size() + 8, kUntouched);
                char16_t* const end = decodeUtf8LenientInto(bytes, room.data());
                // The returned pointer marks the end of the text. The cast works because a QChar
                // holds exactly one UTF-16 unit.
                const QString text(reinterpret_cast<const QChar*>(room.data()), end - room.data());
                EXPECT_EQ(text, QString(before, u'x') + alone + QString(after, u'y')) << sequence << before << after;
                EXPECT_TRUE(std::all_of(end, room.data() + room.size(),
                                        [](char16_t unit) { return unit == kUntouched || unit == 0; }))
                    << sequence << before << after;
            }
        }
    }
}

TEST(DecodeText, RefusesFilesOverFiftyMebibytes) {
    // Zeroed memory that is only read where the decoder gets to it.
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> zeros(
        static_cast<std::uint8_t*>(std::calloc(kMaxImportTextBytes + 1, 1)), &std::free);
    ASSERT_TRUE(zeros);
    const ByteView tooLarge(zeros.get(), kMaxImportTextBytes + 1);
    EXPECT_EQ(formatErrorOf([&] { decodeText(tooLarge); }), QStringLiteral("That file is too large to import."));
    // Detection never refuses: it looks at the start only.
    EXPECT_EQ(sniffText(tooLarge, 3), QString(3, QChar(0)));
    // Exactly at the limit the text is accepted, and every zero byte becomes one U+0000, so the
    // lengths agree.
    EXPECT_EQ(decodeText(tooLarge.first(kMaxImportTextBytes)).size(), static_cast<qsizetype>(kMaxImportTextBytes));
}

TEST(SniffText, ReadsOnlyTheStart) {
    EXPECT_EQ(sniffText(test::bytesOf("name,url\nx,y"), 4), QStringLiteral("name"));
    // The limit counts bytes and includes the mark: of the five, three are the mark and two are
    // left for "ab".
    EXPECT_EQ(sniffText(raw({0xEF, 0xBB, 0xBF, 'a', 'b', 'c'}), 5), QStringLiteral("ab"));
    // A character cut at the limit becomes one replacement character.
    EXPECT_EQ(sniffText(test::bytesOf("ab\xE2\x82\xAC"), 4), QStringLiteral("ab") + units({0xFFFD}));
    // UTF-16 cut at an odd limit keeps whole code units.
    EXPECT_EQ(sniffText(raw({0xFF, 0xFE, 'a', 0, 'b', 0}), 5), QStringLiteral("a"));
    // A limit beyond the end of the input simply reads everything.
    EXPECT_EQ(sniffText(raw({0xFE, 0xFF, 0, 'a', 0, 'b'}), 100), QStringLiteral("ab"));
    EXPECT_EQ(sniffText(Bytes{}), QString());
}

TEST(JsonValues, StrAndTruthy) {
    // One value of each JSON kind. Numbers and booleans become text, whereas lists, objects, null
    // and missing keys give an empty string.
    const Json object =
        Json::parse(R"({"n":5,"f":1.5,"g":5.0,"t":true,"s":"x","l":[1],"o":{},"z":null,"u":18446744073709551615})");
    EXPECT_EQ(str(object, "n"), QStringLiteral("5"));
    EXPECT_EQ(str(object, "f"), QStringLiteral("1.5"));
    // The fraction is kept, so a float with a whole value still differs from the integer 5.
    EXPECT_EQ(str(object, "g"), QStringLiteral("5.0"));
    EXPECT_EQ(str(object, "t"), QStringLiteral("true"));
    EXPECT_EQ(str(object, "s"), QStringLiteral("x"));
    // The largest unsigned 64-bit value; passing it through a double would lose digits.
    EXPECT_EQ(str(object, "u"), QStringLiteral("18446744073709551615"));
    for (const char* key : {"l", "o", "z", "missing"})
        EXPECT_EQ(str(object, key), QString()) << key;
    // Something that is not an object has no keys to look up, so the result is empty and not an
    // exception.
    EXPECT_EQ(str(Json::array({1}), "0"), QString());
    EXPECT_EQ(str(Json("text"), "s"), QString());

    // Strings are trimmed and compared without case against a few words, so "2" is false although
    // the number 2 is true. Any number other than zero is true, and a list is false whatever it
    // holds.
    const std::pair<Json, bool> values[] = {
        {Json(" Yes "), true},
        {Json("no"), false},
        {Json(0.0), false},
        {Json(2), true},
        {Json(nullptr), false},
        {Json(true), true},
        {Json(false), false},
        {Json("X"), true},
        {Json("on"), true},
        {Json("2"), false},
        {Json::array({"yes"}), false},
        {Json(-1), true},
    };
    for (const auto& [value, expected] : values)
        EXPECT_EQ(truthy(value), expected) << value.dump();
    EXPECT_TRUE(truthy(QStringLiteral(" TRUE\t")));
    EXPECT_FALSE(truthy(QString()));
}

TEST(JsonValues, TryJson) {
    EXPECT_EQ(tryJson(QStringLiteral("{\"a\":[1,2]}")), Json::parse("{\"a\":[1,2]}"));
    // A bare value with blanks around it is accepted too, not just objects and lists.
    EXPECT_EQ(tryJson(QStringLiteral(" 7 ")), Json(7));
    EXPECT_FALSE(tryJson(QStringLiteral("{\"a\":")).has_value());
    // Text that is not JSON gives an empty optional, so a caller can go on to treat the field as
    // plain text.
    EXPECT_FALSE(tryJson(QStringLiteral("https://example.com, https://b.example")).has_value());
    EXPECT_FALSE(tryJson(QString()).has_value());
    // Repeated keys keep the last value, at the first key's place, in small and in large objects.
    EXPECT_EQ(tryJson(QStringLiteral("{\"a\":1,\"b\":2,\"a\":3}"))->dump(), "{\"a\":3,\"b\":2}");
    QString large = QStringLiteral("{");
    for (int i = 0; i < 40; ++i)
        large += QStringLiteral("\"k%1\":%1,").arg(i);
    // Repeats k3 with another type and k39 with an empty list, then adds one new key: 40 + 1 = 41
    // distinct keys.
    large += QStringLiteral("\"k3\":\"again\",\"k39\":[],\"last\":{}}");
    const std::optional<Json> object = tryJson(large);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->size(), 41u);
    EXPECT_EQ(object->begin().key(), "k0");
    EXPECT_EQ((*object)["k3"], Json("again"));
    // k3 stays in fourth place although its value came last.
    EXPECT_EQ(std::next(object->begin(), 3).key(), "k3");
    EXPECT_EQ((*object)["k39"], Json::array());
    EXPECT_EQ(std::prev(object->end()).key(), "last");
    // Nesting is bounded, so that no later copy of the value recurses without end.
    EXPECT_TRUE(tryJson(QString(128, QLatin1Char('[')) + QString(128, QLatin1Char(']'))));
    // 128 nested lists are accepted; 129 count as not parsable.
    EXPECT_FALSE(tryJson(QString(129, QLatin1Char('[')) + QString(129, QLatin1Char(']'))));
}

TEST(TextSplitting, SplitFolder) {
    // Both slashes separate by default. Parts are trimmed and empty ones dropped, so the doubled
    // slash at the end adds nothing.
    EXPECT_EQ(splitFolder(QStringLiteral("Work / Mail//")),
              (QStringList{QStringLiteral("Work"), QStringLiteral("Mail")}));
    EXPECT_EQ(splitFolder(QStringLiteral("\\Personal\\Banks")),
              (QStringList{QStringLiteral("Personal"), QStringLiteral("Banks")}));
    // When the separators are given, only those split, and the backslash remains part of the name.
    EXPECT_EQ(splitFolder(QStringLiteral("a\\b/c"), QStringLiteral("/")),
              (QStringList{QStringLiteral("a\\b"), QStringLiteral("c")}));
    EXPECT_TRUE(splitFolder(QStringLiteral(" / ")).isEmpty());
}

TEST(TextSplitting, SplitUrls) {
    struct Case {
        QString text;
        QStringList urls;
    };
    const Case cases[] = {
        {QStringLiteral("https://a.example, https://b.example"),
         {QStringLiteral("https://a.example"), QStringLiteral("https://b.example")}},
        {QStringLiteral("https://a.example/x,y?z=1,2"), {QStringLiteral("https://a.example/x,y?z=1,2")}},
        {QStringLiteral("https://a.example,ftp+x.y-z://b"),
         {QStringLiteral("https://a.example"), QStringLiteral("ftp+x.y-z://b")}},
        {QStringLiteral("https://a.example,1http://b"), {QStringLiteral("https://a.example,1http://b")}},
        {QStringLiteral(" a \r\n\r\n b \n,c"), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral(",c")}},
        {QStringLiteral("a,\n  https://b"), {QStringLiteral("a"), QStringLiteral("https://b")}},
        {QStringLiteral("a, https:/b"), {QStringLiteral("a, https:/b")}},
        {QStringLiteral("\n\n"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitUrls(c.text), c.urls) << c.text.toStdString();
}

TEST(TextSplitting, DecodeEntities) {
    struct Case {
        QString text;
        QString decoded;
    };
    // Decimal references have at most seven digits and hexadecimal ones six; 1114111 is 0x10FFFF,
    // the last code point, and one more is left as written. Replaced text is not scanned again, so
    // "&&amp;amp;" becomes "&&amp;" and stops there.
    const Case cases[] = {
        {QStringLiteral("a &amp; b"), QStringLiteral("a & b")},
        {QStringLiteral("&#65;&#x41;&#X41;&AMP;"), QStringLiteral("AAA&")},
        {QStringLiteral("&copy; &#0; &#x0;"), QStringLiteral("&copy; &#0; &#x0;")},
        {QStringLiteral("&lt;&gt;&quot;&apos;&nbsp;"), QStringLiteral("<>\"'") + QChar(0xA0)},
        {QStringLiteral("&#128273;"), QString::fromUtf8("\xF0\x9F\x94\x91")},
        {QStringLiteral("&#1114111;&#1114112;"), QString::fromUcs4(U"\U0010FFFF") + QStringLiteral("&#1114112;")},
        {QStringLiteral("&#12345678; &#x1234567;"), QStringLiteral("&#12345678; &#x1234567;")},
        {QStringLiteral("&&amp;amp; & &amp"), QStringLiteral("&&amp; & &amp")},
        {QStringLiteral("&a; &abcdefghi; &x41;"), QStringLiteral("&a; &abcdefghi; &x41;")},
        {QStringLiteral("no references"), QStringLiteral("no references")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeEntities(c.text), c.decoded) << c.text.toStdString();
}

// The hand-written scanner matches the reference pattern on tricky inputs.
TEST(TextSplitting, DecodeEntitiesMatchesThePattern) {
    // The three alternatives are decimal, hexadecimal and named references. The digit limits also
    // keep each number well inside 32 bits.
    const QRegularExpression pattern(QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]{2,8});"));
    auto reference = [&](const QString& text) {
        QString out;
        qsizetype last = 0;
        auto it = pattern.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            out.append(QStringView(text).mid(last, m.capturedStart() - last));
            const QString body = m.captured(1);
            // Starts as the matched text itself, so a zero, an excessive number or an unknown name
            // passes through unchanged.
            QString replacement = m.captured(0);
            if (body.startsWith(u'#')) {
                const bool hex = body.size() > 1 && (body[1] == u'x' || body[1] == u'X');
                const uint code = hex ? body.mid(2).toUInt(nullptr, 16) : body.mid(1).toUInt();
                if (code >= 1 && code <= 0x10FFFF) {
                    const char32_t c = code;
                    replacement = QString::fromUcs4(&c, 1);
                }
            } else {
                const QString name = body.toLower();
                if (name == u"amp")
                    replacement = QStringLiteral("&");
                else if (name == u"lt")
                    replacement = QStringLiteral("<");
                else if (name == u"gt")
                    replacement = QStringLiteral(">");
                else if (name == u"quot")
                    replacement = QStringLiteral("\"");
                else if (name == u"apos")
                    replacement = QStringLiteral("'");
                else if (name == u"nbsp")
                    replacement = QString(QChar(0xA0));
            }
            out.append(replacement);
            // The next round copies from here, so text between two matches is taken over exactly
            // once and the rest is added after the loop.
            last = m.capturedEnd();
        }
        out.append(QStringView(text).mid(last));
        return out;
    };
    // Made up almost wholly of characters that occur in references, so random strings often come
    // close to a valid one.
    const char* alphabet = "&#;xX0123456789aAmMpPlLtTgGqQuUoOsnbF ";
    // A fixed seed makes every run produce the same strings, so a mismatch can be reproduced.
    std::uint32_t state = 12345;
    for (int round = 0; round < 3000; ++round) {
        QString text;
        const int length = static_cast<int>(state % 24);
        for (int i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            // Takes the upper bits, because the low bits of such a generator repeat after short
            // periods.
            text.append(QLatin1Char(alphabet[(state >> 16) % std::strlen(alphabet)]));
        }
        // Advances once more even if the text was empty. Without this step, a state divisible by
        // 24 would give length 0, stay as it is, and make all later rounds test the empty string.
        state = state * 1103515245u + 12345u;
        ASSERT_EQ(decodeEntities(text), reference(text)) << text.toStdString();
    }
}
