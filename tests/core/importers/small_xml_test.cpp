/*
 * Fixes what parseXml accepts, skips and refuses. Text goes in as a QString and comes back as a
 * tree of XmlElement values, which the tests walk through children, attributes and the lookup by
 * name; for bad input only the message is compared. The parser is lenient about attribute syntax
 * and stray ampersands, but strict about structure: one root, matching tags, bounded depth and no
 * declarations.
 */
#include <gtest/gtest.h>

#include "core/importers/small_xml.h"
#include "import_test_util.h"

using namespace zelvon;
using test::formatErrorOf;

namespace {

// Shared by all structural failures, so the tests cannot tell one such cause from another.
const QString kSmallXmlUnreadable = QStringLiteral("That XML file could not be read.");
const QString kEntities = QStringLiteral("That XML file declares its own entities, which the importer does not read.");
const QString kTooDeep = QStringLiteral("That XML file is nested too deeply.");

// For inputs that must parse: a refusal here escapes as an exception and fails the test.
XmlElement parse(const char* text) {
    return parseXml(QString::fromUtf8(text));
}

QString errorOf(const QString& text) {
    return formatErrorOf([&] { parseXml(text); });
}

// Each opening tag takes three characters, which NestingIsBounded relies on to find the innermost
// element.
QString nested(int depth) {
    QString text;
    for (int i = 0; i < depth; ++i)
        text += QStringLiteral("<e>");
    for (int i = 0; i < depth; ++i)
        text += QStringLiteral("</e>");
    return text;
}

} // namespace

TEST(SmallXml, BuildsTheTree) {
    // One document combines a byte order mark, an XML declaration, single and double quotes, a
    // comment and CDATA inside values, a blank in a closing tag, and text after the root.
    const XmlElement root = parseXml(QStringLiteral(
        "\uFEFF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
        "<KeePassFile>\n"
        "  <Root a:b='1' x=\"&lt;&amp;&#65;&#x42;&copy;\" x=\"last\">\n"
        "    <Entry><String><Key>Title</Key><Value>Mail &amp; more</Value></String>\n"
        "      <String><Key>Notes</Key><Value>line 1\r\n<!-- hidden -->line 2</Value></String>\n"
        "      <String><Key>Password</Key><Value Protected=\"True\"><![CDATA[p&lt;<w>]]></Value></String>\n"
        "      <Empty attr=\"a>b\" other='c\"d'/>\n"
        "    </Entry>\n"
        "    <Entry/>\n"
        "  </Root >\n"
        "</KeePassFile>\n"
        "trailing text is ignored\n<!-- and so are comments -->"));
    EXPECT_EQ(root.name, QStringLiteral("KeePassFile"));
    ASSERT_EQ(root.children.size(), 1);
    const XmlElement& r = root.children[0];
    EXPECT_EQ(r.attributes.value(QStringLiteral("a:b")), QStringLiteral("1"));
    // The attribute x occurs twice in the tag, and the later value replaces the earlier one.
    EXPECT_EQ(r.attributes.value(QStringLiteral("x")), QStringLiteral("last"));
    ASSERT_EQ(r.all(u"Entry").size(), 2);
    const XmlElement* entry = r.child(u"Entry");
    // Stops the test here, since the pointer is used from the next line on.
    ASSERT_TRUE(entry);
    const QList<const XmlElement*> strings = entry->all(u"String");
    ASSERT_EQ(strings.size(), 3);
    EXPECT_EQ(strings[0]->childText(u"Value"), QStringLiteral("Mail & more"));
    // The comment vanishes and the text on both sides is joined. The CR LF before it stays as it
    // is, although XML processors normally turn it into a single LF.
    EXPECT_EQ(strings[1]->childText(u"Value"), QStringLiteral("line 1\r\nline 2"));
    // Inside CDATA neither "&lt;" nor "<" has a meaning, so both come through literally.
    EXPECT_EQ(strings[2]->childText(u"Value"), QStringLiteral("p&lt;<w>"));
    EXPECT_EQ(strings[2]->child(u"Value")->attributes.value(QStringLiteral("Protected")), QStringLiteral("True"));
    const XmlElement* empty = entry->child(u"Empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->text.isEmpty());
    EXPECT_TRUE(empty->children.isEmpty());
    // A ">" inside quotes does not end the tag, and the other kind of quote is ordinary text.
    EXPECT_EQ(empty->attributes.value(QStringLiteral("attr")), QStringLiteral("a>b"));
    EXPECT_EQ(empty->attributes.value(QStringLiteral("other")), QStringLiteral("c\"d"));
    // A missing child gives empty text, not a failure. QString compares null and empty as equal,
    // so a caller who must tell a missing child from an empty one needs child(), which returns
    // nullptr.
    EXPECT_EQ(entry->childText(u"Missing"), QString());
    EXPECT_EQ(entry->child(u"Missing"), nullptr);
    // Text between children is kept as written, white space included.
    EXPECT_EQ(root.text, QStringLiteral("\n  \n"));
}

TEST(SmallXml, ReferencesInAttributes) {
    // Names of references ignore case, so &NBSP; becomes U+00A0, while &#0;, &bogus; and the lone
    // ampersand stay as written. Blanks around "=" are allowed. The words junk, "q" and z=unquoted
    // are skipped without spoiling y, which leaves v, w and y.
    const XmlElement e = parse("<e v=\"&#128273;&#0;&NBSP;&bogus;&\" w = 'x' junk \"q\" z=unquoted y='1'/>");
    EXPECT_EQ(e.attributes.value(QStringLiteral("v")), QString::fromUtf8("\xF0\x9F\x94\x91&#0;\xC2\xA0&bogus;&"));
    EXPECT_EQ(e.attributes.value(QStringLiteral("w")), QStringLiteral("x"));
    EXPECT_EQ(e.attributes.value(QStringLiteral("y")), QStringLiteral("1"));
    EXPECT_FALSE(e.attributes.contains(QStringLiteral("z")));
    EXPECT_EQ(e.attributes.size(), 3);
}

TEST(SmallXml, LenientForms) {
    // A "/" that is not the last character of the tag does not close the element.
    const XmlElement open = parse("<a><b / ><c/></b></a>");
    ASSERT_EQ(open.children.size(), 1);
    EXPECT_EQ(open.children[0].name, QStringLiteral("b"));
    // Since b stayed open, c became its child and not its sibling.
    EXPECT_EQ(open.children[0].children.size(), 1);
    // Closing tags may carry blanks; names are not checked beyond that.
    EXPECT_EQ(parse("<x:y-1.2 ></x:y-1.2\t\n>").name, QStringLiteral("x:y-1.2"));
    // A stray ampersand is text.
    EXPECT_EQ(parse("<a>&amp &lt;</a>").text, QStringLiteral("&amp <"));
    // Processing instructions anywhere, and text before the root, are skipped.
    EXPECT_EQ(parse("junk<?pi data?><a><?x?>t</a>").text, QStringLiteral("t"));
}

TEST(SmallXml, Refusals) {
    struct Case {
        const char* what;
        QString text;
        QString error;
    };
    // Any declaration is refused wherever it stands, before or inside the root, so the nested
    // entities are never expanded. In the "unterminated tag" case the only ">" outside quotes is
    // the last character, so no closing tag is left for a.
    const Case cases[] = {
        {"doctype", QStringLiteral("<!DOCTYPE a><a/>"), kEntities},
        {"entity declaration",
         QStringLiteral("<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
                        "\"&lol;&lol;&lol;\">]><a>&lol2;</a>"),
         kEntities},
        {"declaration inside", QStringLiteral("<a><!ELEMENT b ANY></a>"), kEntities},
        {"empty", QString(), kSmallXmlUnreadable},
        {"text only", QStringLiteral("just text"), kSmallXmlUnreadable},
        {"unterminated comment", QStringLiteral("<a><!-- never closed </a>"), kSmallXmlUnreadable},
        {"unterminated CDATA", QStringLiteral("<a><![CDATA[ never closed </a>"), kSmallXmlUnreadable},
        {"unterminated instruction", QStringLiteral("<?xml version=\"1.0\" <a/>"), kSmallXmlUnreadable},
        {"unterminated tag", QStringLiteral("<a b=\"x>\"</a>"), kSmallXmlUnreadable},
        {"unterminated closing tag", QStringLiteral("<a></a"), kSmallXmlUnreadable},
        {"mismatched closing tag", QStringLiteral("<a><b></a></b>"), kSmallXmlUnreadable},
        {"closing tag without element", QStringLiteral("</a>"), kSmallXmlUnreadable},
        {"tag without name", QStringLiteral("<a>< b/></a>"), kSmallXmlUnreadable},
        {"empty tag", QStringLiteral("<>"), kSmallXmlUnreadable},
        {"second root", QStringLiteral("<a/><b/>"), kSmallXmlUnreadable},
        {"second root after text", QStringLiteral("<a></a>text<a></a>"), kSmallXmlUnreadable},
        {"unclosed element", QStringLiteral("<a><b></b>"), kSmallXmlUnreadable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.text), c.error) << c.what;
}

TEST(SmallXml, NestingIsBounded) {
    EXPECT_EQ(kMaxXmlDepth, 256);
    XmlElement root = parseXml(nested(256));
    // Starts at 1 to count the root, then adds one for each step down through first children.
    int depth = 1;
    for (const XmlElement* e = &root; !e->children.isEmpty(); e = &e->children.front())
        ++depth;
    EXPECT_EQ(depth, 256);
    // The limit itself is allowed; one level more is refused.
    EXPECT_EQ(errorOf(nested(257)), kTooDeep);
    // Self-closing elements never stay open.
    QString wide = nested(255);
    // Position 765 is just behind the 255th opening tag, so both leaves sit at level 256. Had the
    // first stayed open, the second would be at 257 and the document refused.
    wide.insert(255 * 3, QStringLiteral("<leaf/><leaf/>"));
    EXPECT_EQ(parseXml(wide).name, QStringLiteral("e"));
}

// No time is measured: a parser that rescanned its input would show up as a run that takes very
// long.
TEST(SmallXml, LargeDocumentsParseInLinearTime) {
    // A hundred thousand entries and a tag with a long run of attribute-like text: both stay quick.
    QString text = QStringLiteral("<root>");
    for (int i = 0; i < 100'000; ++i)
        text += QStringLiteral("<i k=\"v\">t &amp; u</i>");
    QString pairs;
    for (int i = 0; i < 100'000; ++i)
        pairs += QStringLiteral("k=");
    // Long runs that look like the start of an attribute but lead to none: 400,000 letters without
    // "=", then 100,000 times "k=" without a quoted value. Trying again from every letter would
    // cost quadratic time. The attributes b and c around them must still be found.
    text += QStringLiteral("<x ") + QString(400'000, QLatin1Char('a')) + QStringLiteral(" b='1' ") + pairs +
            QStringLiteral(" c=\"") + QString(200'000, QLatin1Char('=')) + QStringLiteral("\"/>");
    text += QStringLiteral("</root>");
    const XmlElement root = parseXml(text);
    // The 100,000 small elements plus the x element.
    EXPECT_EQ(root.children.size(), 100'001);
    EXPECT_EQ(root.children[7].text, QStringLiteral("t & u"));
    EXPECT_EQ(root.children.last().attributes.value(QStringLiteral("b")), QStringLiteral("1"));
    EXPECT_EQ(root.children.last().attributes.value(QStringLiteral("c")).size(), 200'000);
}
