/*
 * Tests ItemList, a sequence of vault items that can grow at the front and find an item by id. The
 * main test makes the same random change to the list and to a plain vector, then compares the
 * order and a few lookups after each step. Items are reached by pointer, so positions are worked
 * out by subtracting begin(). The second test puts in many items at the front and checks that they
 * can still be found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "core/records/item_list.h"

using namespace zelvon;

namespace {

// The version goes into the name, so two items with the same id can be told apart when the order
// is compared.
VaultItem listed(int id, int version = 0) {
    VaultItem item;
    item.id = QStringLiteral("item-%1").arg(id);
    item.name = QStringLiteral("Item %1 v%2").arg(id).arg(version);
    return item;
}

// Returns a pointer into the vector, valid only until the vector next changes.
const VaultItem* firstWithId(const std::vector<VaultItem>& items, const QString& id) {
    const auto found = std::find_if(items.begin(), items.end(), [&id](const VaultItem& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

void expectSame(const ItemList& list, const std::vector<VaultItem>& expected) {
    // The size comes first because the loop indexes the list up to expected.size(); a failed
    // ASSERT leaves this helper before any read past the end.
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t at = 0; at < expected.size(); ++at) {
        ASSERT_EQ(list[at].id, expected[at].id) << "at " << at;
        ASSERT_EQ(list[at].name, expected[at].name) << "at " << at;
    }
}

// Every change a caller can make, at random, against a plain vector doing the same: the order read, and the item a
// lookup finds (the first with the id), stay the same as the vector's, across the room made in front, writes
// through the items and lists with one id twice.
TEST(ItemList, FollowsAPlainVectorThroughEveryKindOfChange) {
    // A fixed seed gives the same run each time, so a failing step can be reproduced.
    std::mt19937 random(20261216);
    ItemList list;
    std::vector<VaultItem> expected;
    for (int step = 0; step < 4000; ++step) {
        // With only 300 ids over 4000 steps, ids come up again and again, which produces the
        // duplicates and the hits that the lookups need.
        const int id = static_cast<int>(random() % 300);
        const QString key = QStringLiteral("item-%1").arg(id);
        switch (random() % 10) {
        case 0:
        case 1:
        case 2: // what a save does: the item goes first, any earlier one with its id goes
            list.eraseId(key);
            std::erase_if(expected, [&key](const VaultItem& item) { return item.id == key; });
            list.pushFront(listed(id, step));
            expected.insert(expected.begin(), listed(id, step));
            break;
        // Nothing is erased first, so this can leave an id in the list twice with the newer item
        // in front; find must then return that one.
        case 3:
            list.pushFront(listed(id, step));
            expected.insert(expected.begin(), listed(id, step));
            break;
        case 4:
            list.push_back(listed(id, step));
            expected.push_back(listed(id, step));
            break;
        case 5:
            // The lookup in the vector has to come before its own erase, or it would never find
            // the id. eraseId removes all items with the id, not just the first.
            EXPECT_EQ(list.eraseId(key), firstWithId(expected, key) != nullptr);
            std::erase_if(expected, [&key](const VaultItem& item) { return item.id == key; });
            break;
        case 6:
            if (!expected.empty()) {
                const std::size_t at = random() % expected.size();
                // The id changes through a reference, without a call that tells the list, yet
                // later lookups must go by the new id.
                list[at].id = key;
                expected[at].id = key;
            }
            break;
        case 7:
            // Removes the ids that share a last digit: for 137, those ending in 7. That leaves
            // gaps all over the list.
            list.eraseIf([id](const VaultItem& item) { return item.id.endsWith(QString::number(id % 10)); });
            std::erase_if(expected, [id](const VaultItem& item) { return item.id.endsWith(QString::number(id % 10)); });
            break;
        case 8:
            // Step 350 divides by both 50 and 7 and goes this way. Taking the items leaves the
            // list empty, and assigning the vector back must make lookups work again.
            if (step % 50 == 0) {
                std::vector<VaultItem> taken = list.take();
                EXPECT_TRUE(list.empty());
                ASSERT_EQ(taken.size(), expected.size());
                list = std::move(taken);
            } else if (step % 7 == 0) {
                ItemList copy = list;
                list = std::move(copy);
            }
            break;
        default:
            if (!expected.empty()) {
                const std::size_t at = random() % expected.size();
                // erase returns the item that moved into the gap, so its position is again at, or
                // the end when the last item was removed.
                const VaultItem* next = list.erase(list.begin() + at);
                EXPECT_EQ(next - list.begin(), static_cast<std::ptrdiff_t>(at));
                expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        }
        expectSame(list, expected);
        for (int probe = 0; probe < 3; ++probe) {
            const QString probed = QStringLiteral("item-%1").arg(random() % 300);
            const VaultItem* found = list.find(probed);
            const VaultItem* want = firstWithId(expected, probed);
            ASSERT_EQ(found == nullptr, want == nullptr) << probed.toStdString();
            if (found) {
                // The two containers hold separate items, so positions are compared and not
                // addresses.
                ASSERT_EQ(found - list.begin(), want - expected.data()) << probed.toStdString();
            }
        }
    }
}

TEST(ItemList, ManyItemsPutFirstReadNewestFirstAndStayFound) {
    ItemList list;
    constexpr int kCount = 20'000;
    for (int k = 0; k < kCount; ++k)
        list.pushFront(listed(k));
    ASSERT_EQ(list.size(), std::size_t(kCount));
    EXPECT_EQ(list.front().id, QStringLiteral("item-%1").arg(kCount - 1));
    EXPECT_EQ(list.back().id, QStringLiteral("item-0"));
    for (int k = 0; k < kCount; k += 997) {
        const VaultItem* found = list.find(QStringLiteral("item-%1").arg(k));
        ASSERT_NE(found, nullptr);
        // The newest item is at 0, so item k sits at 19999 - k: item-997 is found at 19002.
        EXPECT_EQ(found - list.begin(), kCount - 1 - k);
    }
    const std::vector<VaultItem> copy = list.toVector();
    // Passing both ends of the list makes a difference in length count as unequal too.
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), list.begin(), list.end(),
                           [](const VaultItem& a, const VaultItem& b) { return a.id == b.id; }));
}

} // namespace
