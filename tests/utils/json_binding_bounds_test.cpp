/*
 * Binds generated JSON documents whose arrays lie at, just past and far past kMaxBoundArrayLength.
 * An over-long array must give an empty list, not a shortened one, and the bind as a whole must
 * still succeed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/bounds.h"
#include "utils/json_binding.h"

namespace tolvaren::utils {
namespace {

struct Item {
    int32_t id = 0;
};
const Table<Item> kItemTable{{"id", &Item::id}};

struct Lists {
    std::vector<int64_t> numbers;
    std::vector<Item> items;
};
const Table<Lists> kListsTable{
    {"numbers", &Lists::numbers},
    {"items", &Lists::items, kItemTable},
};

// The comma goes before each element but the first, so a count of 0 gives [] and two sevens give
// [7,7].
std::string ArrayOf(size_t count, const std::string& element) {
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + element;
    return out + "]";
}

TEST(JsonBindingBounds, ArraysLongerThanTheBoundBindAsEmptyLists) {
    struct Case {
        const char* name;
        size_t count;
        size_t bound;  // elements expected in each list
    } cases[] = {
        {"at the bound", kMaxBoundArrayLength, kMaxBoundArrayLength},
        {"one past", kMaxBoundArrayLength + 1, 0},
        {"far past", 20 * kMaxBoundArrayLength, 0},
    };
    simdjson::dom::parser parser;
    for (const auto& c : cases) {
        // Both arrays get the same length, so the bound is checked for plain numbers and for
        // nested records alike.
        std::string text = R"({"numbers":)" + ArrayOf(c.count, "7") + R"(,"items":)" +
                           ArrayOf(c.count, R"({"id":3})") + "}";
        Lists out;
        ASSERT_TRUE(Bind(parser, text, kListsTable, out)) << c.name;
        EXPECT_EQ(out.numbers.size(), c.bound) << c.name;
        EXPECT_EQ(out.items.size(), c.bound) << c.name;
        if (c.bound > 0) {
            EXPECT_EQ(out.numbers.back(), 7) << c.name;
            EXPECT_EQ(out.items.back().id, 3) << c.name;
        }
    }
}

}  // namespace
}  // namespace tolvaren::utils
