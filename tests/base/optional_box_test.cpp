/*
 * Checks that OptionalBox behaves like std::optional for a vector of strings. The first test runs
 * one sequence of changes on both and compares them after every step. The second covers pairs of
 * empty and full boxes: equality in both directions, copies that own their value, and moves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/optional_box.h"

using namespace zelvon;

namespace {

using Texts = std::vector<std::string>;

// The same steps applied to a std::optional and to a box leave both holding the same thing.
TEST(OptionalBox, ReadsAndWritesAsAnOptional) {
    // Each change is held twice because the two types share no base. The bodies are the same
    // generic code, so a difference in the results comes from the types.
    struct Step {
        const char* what;
        std::function<void(std::optional<Texts>&)> optional;
        std::function<void(OptionalBox<Texts>&)> box;
    };
    const Texts ab{"a", "b"};
    const std::optional<Texts> none;
    const std::optional<Texts> some = Texts{"s"};
    // The order matters, as each step starts from what the last one left: the arrow needs a held
    // value, and the final value() needs the emplace before it. The contents run {a,b}, {c},
    // {c,d}, nothing, nothing, {s}, {e,e}, nothing, an empty vector, {f}.
    const std::vector<Step> steps = {
        {"assign a value", [&](auto& o) { o = ab; }, [&](auto& b) { b = ab; }},
        {"assign into the held value", [](auto& o) { o = Texts{"c"}; }, [](auto& b) { b = Texts{"c"}; }},
        {"change through the arrow", [](auto& o) { o->push_back("d"); }, [](auto& b) { b->push_back("d"); }},
        {"assign nothing", [](auto& o) { o = std::nullopt; }, [](auto& b) { b = std::nullopt; }},
        {"assign an empty optional", [&](auto& o) { o = none; }, [&](auto& b) { b = none; }},
        {"assign a full optional", [&](auto& o) { o = some; }, [&](auto& b) { b = some; }},
        {"emplace over a value", [](auto& o) { o.emplace(2, "e"); }, [](auto& b) { b.emplace(2, "e"); }},
        {"reset", [](auto& o) { o.reset(); }, [](auto& b) { b.reset(); }},
        {"emplace into nothing", [](auto& o) { o.emplace(); }, [](auto& b) { b.emplace(); }},
        {"change through value()", [](auto& o) { o.value().push_back("f"); },
         [](auto& b) { b.value().push_back("f"); }},
    };
    std::optional<Texts> optional;
    OptionalBox<Texts> box;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.optional(optional);
        step.box(box);
        // Stops the test on a mismatch, because the code below dereferences both sides after
        // looking only at the optional.
        ASSERT_EQ(box.has_value(), optional.has_value());
        EXPECT_EQ(static_cast<bool>(box), static_cast<bool>(optional));
        EXPECT_EQ(box.value_or(Texts{"fallback"}), optional.value_or(Texts{"fallback"}));
        EXPECT_EQ(std::optional<Texts>(box), optional);
        EXPECT_EQ(box == std::nullopt, optional == std::nullopt);
        if (optional) {
            EXPECT_EQ(*box, *optional);
            EXPECT_TRUE(box == *optional);
        } else {
            // An empty box must throw the same standard exception type as std::optional, so that
            // callers can catch either in the same way.
            EXPECT_THROW((void)box.value(), std::bad_optional_access);
        }
    }
}

TEST(OptionalBox, CopiesDeeplyAndComparesByValue) {
    struct Case {
        const char* what;
        OptionalBox<Texts> left;
        OptionalBox<Texts> right;
        bool equal;
    };
    // In the second case the right side holds a value that happens to be an empty vector, while
    // the left holds no value. The two must differ.
    const std::vector<Case> cases = {
        {"both empty", {}, {}, true},
        {"empty and full", {}, Texts{}, false},
        {"full and empty", Texts{"a"}, std::nullopt, false},
        {"same values", Texts{"a"}, Texts{"a"}, true},
        {"other values", Texts{"a"}, Texts{"b"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.left == c.right, c.equal);
        // The same against a std::optional, from either side.
        const std::optional<Texts> right = c.right;
        EXPECT_EQ(c.left == right, c.equal);
        EXPECT_EQ(right == c.left, c.equal);
        // Copy construction takes the left side and assignment the right, so the cases together
        // assign empty over empty, full over empty, empty over full and full over full.
        OptionalBox<Texts> copy = c.left;
        EXPECT_TRUE(copy == c.left);
        copy = c.right;
        EXPECT_TRUE(copy == c.right);
        if (copy) {
            // The copy holds its own value: changing it leaves the source as it was.
            copy->push_back("changed");
            EXPECT_FALSE(copy == c.right);
            EXPECT_NE(&*copy, &*c.right);
        }
        // The copy may have been changed above, so only the presence of a value is compared with
        // the right side, not its contents.
        OptionalBox<Texts> moved = std::move(copy);
        EXPECT_EQ(moved.has_value(), c.right.has_value());
    }
}

} // namespace
