// The demo server's insertion-ordered map: the order of its keys and the values found, for small maps searched in
// order and for large ones behind their index, through removals, replacements and copies.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/demo/mock_zelvon_api_state.h"

namespace zelvon {
namespace {

// Lists the keys in iteration order, so one comparison checks order, missing keys and leftovers.
std::vector<QString> insertionMapKeys(const InsertionMap<QString, int>& map) {
    std::vector<QString> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

QString insertionMapKey(int k) {
    return QStringLiteral("key-%1").arg(k);
}

TEST(InsertionMap, KeepsOrderAndFindsEveryKeyAtEverySize) {
    for (const int count : {0, 1, 16, 17, 40, 1'000}) {
        SCOPED_TRACE(count);
        InsertionMap<QString, int> map;
        for (int k = 0; k < count; ++k)
            map.set(insertionMapKey(k), k);
        // Replacing a value keeps the key's place.
        for (int k = 0; k < count; k += 3)
            EXPECT_EQ(map.set(insertionMapKey(k), -k), -k);
        // Every fourth key goes; the first of them comes back at the end.
        for (int k = 0; k < count; k += 4)
            EXPECT_EQ(map.take(insertionMapKey(k)), k % 3 == 0 ? -k : k);
        // The loop above has already taken key-0, or it never existed when count is 0. Either way
        // take answers an empty optional.
        EXPECT_FALSE(map.take(insertionMapKey(0)).has_value());
        if (count > 0)
            map.set(insertionMapKey(0), 7);

        // With count 17, keys 0, 4, 8, 12 and 16 are taken, twelve stay in order and key-0 returns
        // at the end, which makes 13.
        std::vector<QString> expected;
        for (int k = 0; k < count; ++k) {
            if (k % 4 != 0)
                expected.push_back(insertionMapKey(k));
        }
        if (count > 0)
            expected.push_back(insertionMapKey(0));
        EXPECT_EQ(insertionMapKeys(map), expected);
        EXPECT_EQ(map.size(), expected.size());
        // Starts at 1 because key-0 now holds 7. Key 9 was replaced and gives -9, key 10 still
        // gives 10, and key 12 is gone.
        for (int k = 1; k < count; ++k) {
            const int* found = std::as_const(map).find(insertionMapKey(k));
            if (k % 4 == 0) {
                EXPECT_EQ(found, nullptr);
            } else {
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(*found, k % 3 == 0 ? -k : k);
            }
        }
        EXPECT_FALSE(map.contains(insertionMapKey(count)));
    }
}

TEST(InsertionMap, CopiesAndMovesAreIndependentAndKeepReferences) {
    InsertionMap<QString, int> original;
    for (int k = 0; k < 100; ++k)
        original.set(insertionMapKey(k), k);
    // This address must stay valid when the map is moved, as checked below.
    int* stable = original.find(insertionMapKey(50));

    InsertionMap<QString, int> copy = original;
    copy.set(insertionMapKey(50), 500);
    copy.take(insertionMapKey(10));
    // The change and the removal in the copy must not reach the original, nor any index it may
    // share.
    EXPECT_EQ(*original.find(insertionMapKey(50)), 50);
    ASSERT_NE(original.find(insertionMapKey(10)), nullptr);
    EXPECT_EQ(*copy.find(insertionMapKey(50)), 500);
    EXPECT_EQ(copy.find(insertionMapKey(10)), nullptr);

    InsertionMap<QString, int> moved = std::move(original);
    EXPECT_EQ(moved.find(insertionMapKey(50)), stable);
    EXPECT_EQ(insertionMapKeys(moved).front(), insertionMapKey(0));
    // Assignment replaces the whole content: 500 becomes 50 again and key-10 is back, so the size
    // is 100.
    copy = moved;
    EXPECT_EQ(*copy.find(insertionMapKey(50)), 50);
    EXPECT_EQ(copy.size(), 100U);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    // Clearing must leave no stale entry to find, and the map must accept new keys afterwards.
    EXPECT_EQ(moved.find(insertionMapKey(1)), nullptr);
    moved.set(insertionMapKey(1), 1);
    EXPECT_EQ(insertionMapKeys(moved), std::vector<QString>{insertionMapKey(1)});
}

} // namespace
} // namespace zelvon
