/*
 * Checks that Decode limits the number of values in one message to utils::kMaxDecodeValues. It
 * builds Lists of plain Bytes just at the limit, one past it and far beyond, and expects a full
 * result for the first and the same failure text for the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/types/base/base.h"
#include "utils/bounds.h"
#include "utils/failure.h"

namespace tolvaren::base {
namespace {

// A List of `count` Bytes: the List itself and its elements are count + 1 values.
std::vector<uint8_t> ListOfBytes(uint32_t count) {
    // The List tag and the count, high byte first, as Decode reads it.
    std::vector<uint8_t> out = {0x31, static_cast<uint8_t>(count >> 24),
                                static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8),
                                static_cast<uint8_t>(count)};
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(0x01);
        // Wraps after 255, which is harmless because only the number of elements is checked.
        out.push_back(static_cast<uint8_t>(i));
    }
    return out;
}

TEST(DecodeBounds, ValuesInOneMessageAreBounded) {
    // The List counts as a value too: bound - 1 elements make exactly bound values and pass, bound
    // elements are one too many.
    const uint32_t bound = static_cast<uint32_t>(utils::kMaxDecodeValues);
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        const char* failure;  // null: decodes
    } cases[] = {
        {"at the bound", ListOfBytes(bound - 1), nullptr},
        {"one past", ListOfBytes(bound),
         "error to decode zeraz protocol packet (more than 65536 values)"},
        // A frame's worth of one-byte values is refused long before its end.
        {"a count no frame holds", ListOfBytes(4 * bound),
         "error to decode zeraz protocol packet (more than 65536 values)"},
    };
    for (const auto& c : cases) {
        // Decode advances both variables, so they are copies, and a size of 0 afterwards shows
        // that the whole input was read.
        const uint8_t* data = c.input.data();
        size_t size = c.input.size();
        try {
            auto value = Decode(data, size);
            ASSERT_EQ(c.failure, nullptr) << c.name;
            auto* list = dynamic_cast<const List*>(value.get());
            ASSERT_NE(list, nullptr) << c.name;
            EXPECT_EQ(list->Data.size(), bound - 1) << c.name;
            EXPECT_EQ(size, 0u) << c.name;
        } catch (const utils::Failure& failure) {
            ASSERT_NE(c.failure, nullptr) << c.name << ": " << failure.what();
            EXPECT_STREQ(failure.what(), c.failure) << c.name;
        }
    }
}

}  // namespace
}  // namespace tolvaren::base
