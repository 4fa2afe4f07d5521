#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/items/item_search.h"

using namespace zelvon;

namespace {

TEST(ItemSearch, MatchesNameUserNameOrUrlIgnoringCaseAndOuterSpaces) {
    VaultItem item;
    item.name = QStringLiteral("GitHub Work");
    item.username = QStringLiteral("Alice@Example.com");
    item.url = QStringLiteral("https://GITHUB.com/login");
    item.notes = SecretText(QStringLiteral("recovery in the safe"));
    item.password = SecretText(QStringLiteral("hunter2"));
    item.fields = {CustomField{QStringLiteral("Team"), SecretText("platform"), false}};

    const std::pair<const char*, bool> cases[] = {
        {"", true},        {"   ", true},     {"github", true},        {"  WORK ", true}, {"alice@ex", true},
        {"com/log", true}, {"Hub W", true},   {"recovery", false},     {"hunter", false}, {"platform", false},
        {"team", false},   {"gitlab", false}, {"github  work", false},
    };
    for (const auto& [query, matches] : cases)
        EXPECT_EQ(itemMatchesQuery(item, QString::fromUtf8(query)), matches) << '"' << query << '"';

    VaultItem accented;
    accented.name = QString::fromUtf8("BÜRO Zürich");
    EXPECT_TRUE(itemMatchesQuery(accented, QString::fromUtf8("büro")));
    EXPECT_TRUE(itemMatchesQuery(accented, QString::fromUtf8("ZÜR")));
    EXPECT_FALSE(itemMatchesQuery(accented, QString::fromUtf8("buro")));
}

// The search folds plain ASCII in place and lower-cases other texts without allocating; whatever the text, the
// answer must be that of lower-casing name and query as whole texts.
TEST(ItemSearch, AgreesWithLowerCasingWholeTextsForAnyCharacters) {
    const QString pieces[] = {
        QStringLiteral("a"),
        QStringLiteral("K"),
        QStringLiteral("z"),
        QStringLiteral("@"),
        QStringLiteral("`"),
        QStringLiteral(" "),
        QStringLiteral("7"),
        QString(QChar(0xC4)),
        QString(QChar(0xE4)),
        QString(QChar(0xDF)),
        QString(QChar(0x1E9E)),
        QString(QChar(0x0130)),
        QString(QChar(0x0131)),
        QStringLiteral("i"),
        QString(QChar(0x03A3)),
        QString(QChar(0x03C2)),
        QString(QChar(0x212A)),
        QString(QChar(0x2126)),
        QString(QChar(0x03C9)),
        QString::fromUcs4(U"\U00010400"),
        QString::fromUcs4(U"\U00010428"),
        QString::fromUcs4(U"\U0001F511"),
    };
    std::mt19937 random(20240611);
    auto text = [&](int maxPieces) {
        QString out;
        const int count = static_cast<int>(random() % static_cast<unsigned>(maxPieces + 1));
        for (int i = 0; i < count; ++i)
            out += pieces[random() % std::size(pieces)];
        return out;
    };
    int matched = 0;
    for (int round = 0; round < 20000; ++round) {
        VaultItem item;
        item.name = text(14);
        // A query drawn from the name itself (in either case) or made up.
        QString query = text(3);
        if (round % 2 && !item.name.isEmpty()) {
            const qsizetype from = static_cast<qsizetype>(random() % static_cast<unsigned>(item.name.size()));
            query = item.name.mid(from, 1 + static_cast<qsizetype>(random() % 4));
            if (round % 4 == 1)
                query = query.toUpper();
        }
        const QString q = query.trimmed().toLower();
        const bool expected = q.isEmpty() || item.name.toLower().contains(q);
        ASSERT_EQ(itemMatchesQuery(item, query), expected)
            << "name " << item.name.toStdString() << " query " << query.toStdString();
        matched += expected ? 1 : 0;
    }
    EXPECT_GT(matched, 5000) << "the cases should not all be misses";

    // Longer than the in-place buffer.
    VaultItem longItem;
    longItem.name = QString(300, QChar(0xC4)) + QStringLiteral("Needle");
    EXPECT_TRUE(itemMatchesQuery(longItem, QString(QChar(0xE4)) + QStringLiteral("needle")));
}

VaultItem itemOf(const QString& name, const QString& username = {}, const QString& url = {}) {
    VaultItem item;
    item.name = name;
    item.username = username;
    item.url = url;
    return item;
}

std::vector<std::size_t> filterOneByOne(const std::vector<VaultItem>& items, const QString& query) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (itemMatchesQuery(items[i], query))
            out.push_back(i);
    return out;
}

// The index keeps the fields of all items side by side: a match must not run from one field, or one item, into the
// next, and empty fields and items must not shift the others. The fields that are not searched stay out of it. The
// list without its last item lower-cases to Latin-1 only and is kept one byte per unit; the whole list, whose last
// item goes beyond Latin-1, two.
TEST(ItemSearchIndex, FindsWhatTheItemFilterFindsAndNothingAcrossFields) {
    VaultItem unsearched = itemOf(QStringLiteral("Team Wiki Page"), QStringLiteral("Ops"));
    unsearched.notes = SecretText(QStringLiteral("bob keeps the recovery sheet"));
    unsearched.password = SecretText(QStringLiteral("hunter2"));
    unsearched.fields = {CustomField{QStringLiteral("Owner"), SecretText("platform"), false}};
    const std::vector<VaultItem> items = {
        itemOf(QStringLiteral("Alpha"), QStringLiteral("bob"), QStringLiteral("https://c.example")),
        itemOf({}, {}, {}),
        itemOf(QStringLiteral("BOB"), {}, QStringLiteral("x")),
        itemOf(QStringLiteral("habc"), QStringLiteral("def"), {}),
        itemOf({}, QStringLiteral("ALPHABOB"), {}),
        unsearched,
        // Latin-1 once lower-cased: Ÿ (U+0178) lower-cases to ÿ, the Kelvin sign to k.
        itemOf(QString::fromUtf8("BÜRO Zürich"), QString::fromUtf8("\u0178\u212Aey"), QStringLiteral("b.example")),
        itemOf(QString::fromUtf8("Ä\u0130"), {}, QString::fromUtf8("\U00010400")),
    };
    const std::pair<const char*, std::vector<std::size_t>> cases[] = {
        {"", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"  ", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"bob", {0, 2, 4}},
        {"alpha", {0, 4}},
        {"alphabob", {4}},
        {"hab", {3, 4}},
        {"examplebob", {}}, // across an empty item
        {"cdef", {}},       // end of one field, start of the next
        {"bobh", {}},       // end of one item, start of the next
        {"xhabc", {}},      // across an item with empty fields
        {"example", {0, 6}},
        {"ä", {7}},
        {"i\u0307", {7}}, // U+0130 lower-cases to two characters
        {"\U00010428", {7}},
        {"e", {0, 3, 5, 6}},
        {"ALPHA", {0, 4}},
        {"Ä", {7}},
        {"büro", {6}},
        {"ZÜR", {6}},
        {"buro", {}},
        {"ÿkey", {6}},
        {"\u212A", {5, 6}},    // the Kelvin sign, as k
        {"\u0161", {}},        // beyond Latin-1 (its low byte is a), and in no item
        {"  WIKI page ", {5}}, // several words, outer spaces trimmed
        {"wiki  page", {}},    // inner spaces are kept
        {"ops", {5}},
        {"recovery", {}}, // notes
        {"hunter", {}},   // password
        {"owner", {}},    // custom field name
        {"platform", {}}, // custom field value
    };
    const std::vector<VaultItem> latin1(items.begin(), items.end() - 1);
    for (const auto& list : {latin1, items}) {
        const ItemSearchIndex index(list);
        EXPECT_EQ(index.size(), list.size());
        for (const auto& [query, found] : cases) {
            SCOPED_TRACE(std::string(query) + (list.size() == items.size() ? " (two bytes)" : " (one byte)"));
            std::vector<std::size_t> expected = found;
            std::erase_if(expected, [&](std::size_t at) { return at >= list.size(); });
            const QString q = QString::fromUtf8(query);
            EXPECT_EQ(index.matching(q), expected);
            EXPECT_EQ(filterOneByOne(list, q), expected);
            EXPECT_EQ(matchingItems(list, q), expected);
            const std::vector<std::size_t> firstTwo(
                expected.begin(), expected.begin() + std::min<std::ptrdiff_t>(2, std::ssize(expected)));
            EXPECT_EQ(index.matching(q, 2), firstTwo);
            EXPECT_EQ(matchingItems(list, q, 2), firstTwo);
        }
    }

    // Rebuilt for a changed list, it forgets the old one, also when it goes back to one byte per unit.
    const ItemSearchIndex index(items);
    std::vector<VaultItem> changed = {itemOf(QStringLiteral("zulu"))};
    ItemSearchIndex rebuilt = index;
    rebuilt.rebuild(changed);
    EXPECT_EQ(rebuilt.matching(QStringLiteral("bob")), std::vector<std::size_t>{});
    EXPECT_EQ(rebuilt.matching(QString::fromUtf8("ä")), std::vector<std::size_t>{});
    EXPECT_EQ(rebuilt.matching(QStringLiteral("ZU")), std::vector<std::size_t>{0});
    EXPECT_EQ(ItemSearchIndex().matching(QStringLiteral("a")), std::vector<std::size_t>{});
    EXPECT_EQ(ItemSearchIndex().matching(QString()), std::vector<std::size_t>{});
}

// The index is searched many units at a time: a match must be found wherever it falls against those steps, at the
// very end of the text, and for a query longer than a step, in either width.
TEST(ItemSearchIndex, FindsMatchesAtEveryOffsetOfItsText) {
    for (const QString& wide : {QString(), QString(QChar(0x03A9))}) {
        SCOPED_TRACE(wide.isEmpty() ? "one byte" : "two bytes");
        std::vector<VaultItem> items;
        for (int i = 0; i < 140; ++i)
            items.push_back(itemOf(QString(i, u'x') + QStringLiteral("Needle"), wide));
        const ItemSearchIndex index(items);
        const std::pair<QString, std::size_t> cases[] = {
            {QStringLiteral("needle"), 0},
            {QStringLiteral("xneedle"), 1},
            {QString(70, u'x') + QStringLiteral("needle"), 70},
            {QStringLiteral("eedl"), 0},
            {QStringLiteral("e"), 0},
        };
        for (const auto& [query, from] : cases) {
            std::vector<std::size_t> expected(items.size() - from);
            std::iota(expected.begin(), expected.end(), from);
            EXPECT_EQ(index.matching(query), expected) << query.toStdString();
        }
        for (const char* none : {"needlex", "neexle", "nxedle", "needlf"})
            EXPECT_EQ(index.matching(QString::fromLatin1(none)), std::vector<std::size_t>{}) << none;
    }
}

// Random lists and queries of every kind of character: the index and the walk over the list with a prepared query
// must answer what filtering item by item answers. Every other list is drawn from the pieces that lower-case to
// Latin-1 only, which the index keeps one byte per unit, and is asked for queries of every kind.
TEST(ItemSearchIndex, AgreesWithTheItemFilterForAnyCharacters) {
    const QString pieces[] = {
        QStringLiteral("a"),
        QStringLiteral("K"),
        QStringLiteral("z"),
        QStringLiteral(" "),
        QStringLiteral("."),
        QString(QChar(0xC4)),
        QString(QChar(0xE4)),
        QStringLiteral("i"),
        QString(QChar(0x212A)),
        // Beyond Latin-1 once lower-cased.
        QString(QChar(0x0130)),
        QString(QChar(0x03A3)),
        QString::fromUcs4(U"\U00010400"),
        QString::fromUcs4(U"\U00010428"),
    };
    constexpr std::size_t kLatin1Pieces = 9;
    std::mt19937 random(77);
    auto text = [&](int maxPieces, std::size_t kinds) {
        QString out;
        const int count = static_cast<int>(random() % static_cast<unsigned>(maxPieces + 1));
        for (int i = 0; i < count; ++i)
            out += pieces[random() % kinds];
        return out;
    };
    for (int round = 0; round < 200; ++round) {
        const std::size_t kinds = round % 2 ? std::size(pieces) : kLatin1Pieces;
        std::vector<VaultItem> items;
        const int count = static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i)
            items.push_back(itemOf(text(12, kinds), text(4, kinds), text(20, kinds)));
        const ItemSearchIndex index(items);
        for (int k = 0; k < 20; ++k) {
            QString query = text(3, std::size(pieces));
            if (k % 2 && !items.empty()) {
                const VaultItem& from = items[random() % items.size()];
                const QString& field = k % 4 == 1 ? from.name : from.url;
                if (!field.isEmpty())
                    query = field.mid(static_cast<qsizetype>(random() % static_cast<unsigned>(field.size())),
                                      1 + static_cast<qsizetype>(random() % 9));
            }
            const std::vector<std::size_t> expected = filterOneByOne(items, query);
            ASSERT_EQ(index.matching(query), expected) << query.toStdString();
            ASSERT_EQ(matchingItems(items, query), expected) << query.toStdString();
        }
    }
}

} // namespace
