#include <gtest/gtest.h>

#include <random>

#include "core/items/item_search.h"

using namespace zelvon;

namespace {

TEST(ItemSearch, MatchesNameUserNameOrUrlIgnoringCaseAndOuterSpaces) {
    VaultItem item;
    item.name = QStringLiteral("GitHub Work");
    item.username = QStringLiteral("Alice@Example.com");
    item.url = QStringLiteral("https://GITHUB.com/login");
    item.notes = QStringLiteral("recovery in the safe");
    item.password = QStringLiteral("hunter2");
    item.fields = {CustomField{QStringLiteral("Team"), QStringLiteral("platform"), false}};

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

} // namespace
