/*
 * Looks texts up by kind and content and checks that the first lookup makes a record, while later
 * ones return the same object and mark it known. The storage counts its bytes as text length plus
 * a fixed cost per entry, plus the frames kept, and empties itself when a new text would pass the
 * bound. The tests follow this through the size, the byte count, the known flag and the addresses
 * of the records returned, which they compare only between lookups with no reset in between.
 */
#include "agent/intake/text_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace tolvaren::intake {
namespace {

TEST(TextStorage, ALookupFindsTheSameRecordAndMarksItKnown) {
    TextStorage storage;
    const types::TextRecord& first = storage.GetTextRecord(4, "abc");
    EXPECT_FALSE(first.ServerKnown);
    EXPECT_EQ(first.Hash, 891568578);
    // first refers into the storage, so this lookup changes what it shows as well; its flag has to
    // be checked before this call.
    const types::TextRecord& again = storage.GetTextRecord(4, "abc");
    EXPECT_EQ(&again, &first);
    EXPECT_TRUE(again.ServerKnown);
    EXPECT_EQ(storage.Size(), 1u);
}

TEST(TextStorage, KindAndEveryByteOfTheTextTellRecordsApart) {
    TextStorage storage;
    const auto& method = storage.GetTextRecord(1, "abc");
    const auto& service = storage.GetTextRecord(4, "abc");
    EXPECT_NE(&method, &service);
    // The hash covers the text alone, so two kinds may share it and the kind has to be compared
    // too.
    EXPECT_EQ(method.Hash, service.Hash);
    const auto& shorter = storage.GetTextRecord(4, "ab");
    // The explicit length keeps the NUL; a string made from the bare literal would end before it
    // and equal "abc".
    const auto& withNul = storage.GetTextRecord(4, std::string("abc\0", 4));
    EXPECT_NE(&shorter, &service);
    EXPECT_NE(&withNul, &service);
    EXPECT_EQ(withNul.Text.size(), 4u);
    EXPECT_EQ(storage.Size(), 4u);
    EXPECT_FALSE(service.ServerKnown);  // none of the others was taken for it
}

TEST(TextStorage, AfterAResetATextSeenBeforeIsNewAgain) {
    TextStorage storage;
    storage.GetTextRecord(4, "abc");
    // The second lookup makes the record known, so a flag that survived the reset would show
    // below.
    storage.GetTextRecord(4, "abc");
    storage.ResetTextStorage();
    EXPECT_EQ(storage.Size(), 0u);
    const auto& record = storage.GetTextRecord(4, "abc");
    EXPECT_FALSE(record.ServerKnown);
    EXPECT_EQ(record.Hash, 891568578);
    EXPECT_EQ(storage.Size(), 1u);
}

TEST(TextStorage, FindsTextsAmongAMillion) {
    TextStorage storage(size_t{1} << 30);
    constexpr int kTexts = 1'000'000;
    for (int i = 0; i < kTexts; ++i) storage.GetTextRecord(2, "select " + std::to_string(i));
    ASSERT_EQ(storage.Size(), size_t{kTexts});
    for (int i : {0, 1, 499'999, kTexts - 1}) {
        const auto& record = storage.GetTextRecord(2, "select " + std::to_string(i));
        EXPECT_TRUE(record.ServerKnown);
        EXPECT_EQ(record.Text, "select " + std::to_string(i));
    }
    // The text is stored under kind 2 only, so under kind 1 it is new and brings the size to
    // 1,000,001.
    EXPECT_FALSE(storage.GetTextRecord(1, "select 7").ServerKnown);
    EXPECT_EQ(storage.Size(), size_t{kTexts + 1});
}

TEST(TextStorage, StartsOverWhenANewTextWouldPassTheBound) {
    // Room for three texts of 4 bytes.
    TextStorage storage(3 * (4 + utils::kTextStorageEntryCost));
    for (const char* text : {"aaaa", "bbbb", "cccc"}) storage.GetTextRecord(4, text);
    EXPECT_EQ(storage.Size(), 3u);
    EXPECT_TRUE(storage.GetTextRecord(4, "aaaa").ServerKnown);  // a text seen adds nothing
    // Three entries fill the bound exactly; a fourth would pass it, so the storage empties first
    // and holds this text alone.
    const auto& fourth = storage.GetTextRecord(4, "dddd");
    EXPECT_EQ(storage.Size(), 1u);
    EXPECT_EQ(fourth.Text, "dddd");
    EXPECT_EQ(fourth.Hash, types::TextHash("dddd"));
    // This lookup stores the text anew beside "dddd", hence the two entries counted next.
    EXPECT_FALSE(storage.GetTextRecord(4, "aaaa").ServerKnown);
    EXPECT_EQ(storage.Bytes(), 2 * (4 + utils::kTextStorageEntryCost));
    // A text larger than the whole bound is still stored, alone.
    storage.GetTextRecord(4, std::string(4000, 'x'));
    EXPECT_EQ(storage.Size(), 1u);
}

TEST(TextStorage, AKeptFrameCountsAgainstTheBoundAndIsNotKeptPastIt) {
    // Room for two texts of 4 bytes and a frame of 8.
    TextStorage storage(2 * (4 + utils::kTextStorageEntryCost) + 8);
    const uint8_t frame[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    TextStorage::StoredText& first = storage.GetStoredText(4, "aaaa");
    // One text and this frame leave exactly one more text's room, which "bbbb" then fills.
    storage.KeepFrame(first, frame, 8);
    EXPECT_EQ(first.frame, (base::Buffer{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(&storage.GetStoredText(4, "aaaa"), &first);
    TextStorage::StoredText& second = storage.GetStoredText(4, "bbbb");
    storage.KeepFrame(second, frame, 1);  // one byte more than the bound
    EXPECT_TRUE(second.frame.empty());
    EXPECT_EQ(storage.Bytes(), 2 * (4 + utils::kTextStorageEntryCost) + 8);
    // Starting over drops the kept frames with their texts.
    storage.ResetTextStorage();
    EXPECT_TRUE(storage.GetStoredText(4, "aaaa").frame.empty());
}

// Returns -1 when there is no VmRSS line. The label is six characters long, and stol skips the
// blanks after it and stops at the unit.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// An application that sends unique texts for days: the storage starts over rather than grow.
TEST(TextStorage, MillionsOfDistinctTextsStayWithinTheBound) {
    TextStorage storage;
    const long before = ResidentKiB();
    size_t most = 0;
    for (int i = 0; i < 2'000'000; ++i) {
        storage.GetTextRecord(2, "select name from product where id = " + std::to_string(i));
        // Sampled after each insert, because the count drops at every start-over and the final
        // value could hide a higher one.
        most = std::max(most, storage.Bytes());
    }
    EXPECT_LE(most, utils::kMaxTextStorageBytes);
    const long grownKiB = ResidentKiB() - before;
    std::printf("resident memory grew by %ld KiB for a bound of %zu KiB\n", grownKiB,
                utils::kMaxTextStorageBytes / 1024);
#ifndef TOLVAREN_SANITIZED  // the sanitizer's quarantine holds freed memory on purpose
    EXPECT_LT(grownKiB * 1024, static_cast<long>(utils::kMaxTextStorageBytes + (4 << 20)));
#endif
}

}  // namespace
}  // namespace tolvaren::intake
