/*
 * Tests the JSON reader and writer meant for secrets, and the text type that goes with them.
 * parseSecretJson must agree with parseJson on every listed text, accepted or refused, and under a
 * locale with a decimal comma. dumpSecretJson must write the library's exact text into a buffer
 * with no spare room. The remaining tests look at memory: wipeJson overwrites strings in place,
 * SecretText moves to another buffer when it grows, and wipeText refuses text it does not hold
 * alone.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include <QTemporaryDir>

#include "base/json_parse.h"
#include "base/secret_json.h"

namespace zelvon {
namespace {

// Texts both readers must read alike: every kind of value, escapes, UTF-8 of every length, numbers at their edges.
TEST(SecretJson, ReadsExactlyWhatTheSharedReaderReads) {
    const char* const texts[] = {
        R"({"b":1,"a":[true,false,null,-2,3.5,"x\u00e9"],"c":{"z":{},"y":[]}})",
        R"({"k":1,"j":2,"k":3})",
        R"(["\"\\\/\b\f\n\r\t","\ud83d\ude00","é中😀","\u0000x"])",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "-0",
        "0.5e-3",
        "1E+2",
        " \t\r\n[ 1 , { \"a\" : [ ] } ] \n",
        "\xEF\xBB\xBF{\"bom\":1}",
        "\"a long password that is well past the short-string size of the library\"",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Json expected = parseJson(std::string_view(text));
        ASSERT_FALSE(expected.is_discarded());
        const Json value = parseSecretJson(std::string_view(text));
        // Equality alone is too weak here: the library treats an integer and a float of the same
        // value as equal, and sorted and unsorted numbers print differently only in the dump. The
        // type and the text are therefore compared too.
        EXPECT_EQ(value, expected);
        EXPECT_EQ(value.type(), expected.type());
        EXPECT_EQ(value.dump(), expected.dump());
    }

    // Forty keys with two repeated at the end check that both readers treat repeats alike in a
    // large object, in the place kept as well as the value.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i)
        wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += R"("k3":"again","k39":"last"})";
    EXPECT_EQ(parseSecretJson(wide).dump(), parseJson(wide).dump());

    // A NUL byte ends the text for both readers, whatever follows it.
    const std::string nulEnded("3\0)3", 4);
    // The shared reader must accept the text first; otherwise two refusals could pass for
    // agreement.
    ASSERT_FALSE(parseJson(nulEnded).is_discarded());
    EXPECT_EQ(parseSecretJson(nulEnded), parseJson(nulEnded));
}

TEST(SecretJson, RefusesWhatTheSharedReaderRefuses) {
    const std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
    const std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
    // The byte sequences are UTF-8 errors of different kinds: an overlong form, an encoded
    // surrogate, a code point above U+10FFFF and a sequence cut short. The escapes add surrogates
    // without their partner and hex digits that are wrong or too few.
    const std::string texts[] = {"",
                                 "{",
                                 "[1,]",
                                 "{\"a\" 1}",
                                 "{\"a\":1,}",
                                 "1 2",
                                 "/* c */ 1",
                                 "\"\xff\"",
                                 "\"\xC0\xAF\"",
                                 "\"\xED\xA0\x80\"",
                                 "\"\xF4\x90\x80\x80\"",
                                 "\"\xE2\x82\"",
                                 "\"tab\tinside\"",
                                 "\"\\ud800\"",
                                 "\"\\udc00\"",
                                 "\"\\ud800\\u0041\"",
                                 "\"\\x41\"",
                                 "\"\\u12G4\"",
                                 "\"\\u00e\"",
                                 "\"\\ud83d\\ude0\"",
                                 "\"open",
                                 "01",
                                 "1.",
                                 ".5",
                                 "1e",
                                 "+1",
                                 "1e400",
                                 "{\"a\":1}}",
                                 "nul",
                                 "truex",
                                 deep};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parseJson(std::string_view(text)).is_discarded());
        EXPECT_TRUE(parseSecretJson(std::string_view(text)).is_discarded());
    }
    // The deepest permitted text must still be read, which shows that the refusal of deep is due
    // to its one extra level.
    EXPECT_FALSE(parseSecretJson(deepest).is_discarded());
}

// A desktop process takes its locale from the user (Qt sets it at start), and a German one writes "3,5": numbers
// must still be read as JSON writes them. The locale is built for the test, as few machines have it installed.
TEST(SecretJson, ReadsNumbersAlikeWhateverTheProcesssLocale) {
    QTemporaryDir locales;
    ASSERT_TRUE(locales.isValid());
    const std::string path = locales.path().toStdString();
    // The locale is compiled into the temporary directory, so nothing on the machine changes.
    // LOCPATH then tells the C library to look there.
    const std::string build = "localedef -i de_DE -f UTF-8 '" + path + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0)
        GTEST_SKIP() << "localedef could not build de_DE.UTF-8 here";
    const char* before = std::getenv("LOCPATH");
    // Both old settings are copied into strings, because the pointers from getenv and setlocale
    // may no longer be valid once the calls below change the environment and the locale.
    const std::string keptPath = before ? before : "";
    const std::string keptLocale = std::setlocale(LC_NUMERIC, nullptr);
    setenv("LOCPATH", path.c_str(), 1);
    const bool taken = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    // Only the parse runs under the changed locale. Every check and skip waits until the locale
    // and LOCPATH are restored, since each of them may leave the test early and would carry the
    // setting into later tests.
    const Json value = parseSecretJson(std::string_view(R"({"a":3.5,"b":[-0.25,1e3]})"));
    std::setlocale(LC_NUMERIC, keptLocale.c_str());
    if (before)
        setenv("LOCPATH", keptPath.c_str(), 1);
    else
        unsetenv("LOCPATH");
    if (!taken)
        GTEST_SKIP() << "the built locale could not be taken";

    ASSERT_FALSE(value.is_discarded());
    EXPECT_EQ(value.dump(), parseJson(std::string_view(R"({"a":3.5,"b":[-0.25,1e3]})")).dump());
}

TEST(SecretJson, WritesTheLibrarysTextIntoOneBufferOfExactlyItsSize) {
    const Json value = {{"password", "a password long enough to live on the heap"},
                        {"n", -12},
                        {"u", 18446744073709551615u},
                        {"f", 0.1},
                        {"list", {nullptr, true, "é\n\"q\"\x01"}},
                        {"empty", Json::object()}};
    const SecretText text = dumpSecretJson(value);
    EXPECT_EQ(text.view(), value.dump());
    // With no spare capacity, the buffer has exactly the size of the finished text.
    EXPECT_EQ(text.capacity(), text.size());

    // A lone 0xFF byte is not valid UTF-8. By default the writer throws, as the library does, and
    // with the replace handler it must give the library's replacement text.
    const Json bad = std::string("\xff");
    EXPECT_THROW(dumpSecretJson(bad), nlohmann::json::type_error);
    EXPECT_EQ(dumpSecretJson(bad, Json::error_handler_t::replace).view(),
              bad.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(SecretJson, WipesEveryStringOfAValueHoweverDeep) {
    Json value = {{"a", "secret one"}, {"b", {{"c", Json::array({"secret two", 3})}}}};
    // The pointer is taken before the wipe, so the later check reads the original string object
    // and not a replacement put in its place.
    std::string* inner = &value["b"]["c"][0].get_ref<std::string&>();
    wipeJson(value);
    // Wiping keeps the length: the ten characters of "secret one" become ten NUL bytes. Values
    // that are not strings, such as the 3 below, stay as they were.
    EXPECT_EQ(value["a"].get<std::string>(), std::string(10, '\0'));
    EXPECT_EQ(*inner, std::string(10, '\0'));
    EXPECT_EQ(value["b"]["c"][1], 3);

    SecretJson held(Json{{"password", "p"}});
    EXPECT_EQ(held["password"], "p");
    // Asking for a missing key gives null and must not insert it; the comparison that follows
    // still expects the single member.
    EXPECT_TRUE(held["missing"].is_null());
    EXPECT_EQ(held, (Json{{"password", "p"}}));
}

TEST(SecretText, GrowsIntoAFreshBufferAndConvertsTextBothWays) {
    // The first append fills the four bytes exactly, so the second cannot fit. The old address is
    // only compared, never read through, because its buffer may be gone by then.
    SecretText text = SecretText::withCapacity(4);
    text.append("abcd");
    const char* first = text.data();
    text.append("efgh");
    EXPECT_NE(text.data(), first);
    EXPECT_EQ(text.view(), "abcdefgh");

    // The lone surrogate at the end has no valid UTF-8 form, so the expected bytes are whatever
    // Qt's own conversion gives. The way back is likewise compared with Qt's round trip and not
    // with the original, which does not survive it.
    const QString unicode = QStringLiteral("pä😀ss") + QChar(0xD800);
    const SecretText converted(unicode);
    EXPECT_EQ(converted.view(), unicode.toStdString());
    EXPECT_EQ(utf8Exact(unicode), unicode.toStdString());
    EXPECT_EQ(converted.toQString(), QString::fromStdString(unicode.toStdString()));

    SecretText copy = converted;
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(converted.view(), unicode.toStdString());
}

// Writing through a shared text would detach it first: the wipe would hit a fresh copy and the original, still
// holding the secret, would be freed later as it is. (That the only holder is overwritten in place before its
// buffer is freed is shown by the allocator probe in tests/core/secret_copies.)
TEST(WipeText, RefusesASharedTextWithoutDetachingItAndEmptiesTheOnlyHolder) {
    const QString secret = QStringLiteral("hunter2-").repeated(4);
    QString only = secret;
    // Assignment only shares the buffer of secret; detaching gives this text a buffer of its own,
    // so that alias becomes its one other holder.
    only.detach();
    QString alias = only; // shares the buffer
    EXPECT_FALSE(wipeText(alias));
    // constData is used because data() on a shared non-const text would itself detach it and spoil
    // the comparison.
    EXPECT_EQ(alias.constData(), only.constData()) << "a refused text is not detached";
    EXPECT_EQ(only, secret);

    // Dropping the alias leaves one holder, and the same call that was refused above now succeeds.
    alias = QString();
    EXPECT_TRUE(wipeText(only));
    EXPECT_TRUE(only.isEmpty());

    // A literal's characters are static data of the program and not a heap buffer, so the wipe is
    // refused. An empty text holds nothing to overwrite and counts as wiped.
    QString literal = QStringLiteral("static text");
    EXPECT_FALSE(wipeText(literal));
    EXPECT_EQ(literal, QStringLiteral("static text"));
    QString empty;
    EXPECT_TRUE(wipeText(empty));
}

} // namespace
} // namespace zelvon
