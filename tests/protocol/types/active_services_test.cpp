/*
 * Builds sample services, hands them to ActiveServicesOfLists as pointers to lists and compares
 * the written bytes with expected hex. The records of all lists stand back to back behind one
 * header, whose last byte in these cases is the total number of services. The lists are only
 * pointed to, so their vectors must outlive the call to WriteRaw.
 */
#include "protocol/types/active_services.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace tolvaren::types {
namespace {

using base::Buffer;
using testing::Hex;
using testing::Norm;

ActiveService Example() {
    ActiveService s;
    s.ServiceHash = 891568578;
    s.ElapsedTime = 1500;
    s.Id = 7;
    s.ThreadHash = 12345;
    s.ClientAddress = "127.0.0.1";
    s.CpuTime = 3;
    s.SqlCount = 1;
    s.StartTime = 1500000000000;
    return s;
}

// One record is a pack: 39 is the size of the 57 bytes behind it, 14 the count of 20 elements. 02
// 05 DC is the ElapsedTime of 1500, and the last seven bytes are the StartTime.
const char* const exampleService =
    "39 14 04 35 24 41 C2 02 05 DC 08 00 00 00 00 00 00 00 07 01 00 02 30 39 05 01 7F 00 00 01 "
    "00 01 03 00 00 01 00 01 00 01 00 01 00 00 00 01 01 01 00 01 00 06 01 5D 3E F7 98 00";

TEST(ActiveServices, WriteRaw) {
    // The fields agents never report still have their places; the two remote-call infos are
    // absent.
    ActiveService full = Example();
    // All 64 bits set come out as the number -1, so StartTime shrinks from seven bytes to 01 FF
    // and the record's size from 57 to 52 (34).
    full.StartTime = ~uint64_t{0};
    full.RunningMode = 2;
    const std::vector<ActiveService> empty, one{Example()}, two{full, Example()};

    struct Case {
        std::string name;
        const std::vector<ActiveService>& services;
        std::string hex;
    } cases[] = {
        {"empty", empty, "00 00 00 05 00"},
        {"one", one, std::string("00 00 00 05 01 ") + exampleService},
        {"two in order", two,
         std::string(
             "00 00 00 05 02 "
             "34 14 04 35 24 41 C2 02 05 DC 08 00 00 00 00 00 00 00 07 01 00 02 30 39 05 01 "
             "7F 00 00 01 00 01 03 00 00 01 02 01 00 01 00 01 00 00 00 01 01 01 00 01 00 "
             "01 FF ") +
             exampleService},
    };
    for (const auto& c : cases) {
        ActiveServicesOfLists services;
        services.lists = {&c.services};
        Buffer buffer;
        services.WriteRaw(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
    ActiveServicesOfLists services;
    services.lists = {&one};
    Buffer buffer;
    services.WriteRaw(buffer);
    // 5 header bytes, 1 size byte and the 57 bytes it counts.
    EXPECT_EQ(buffer.size(), 63u);
}

TEST(ActiveServices, OfListsWritesEveryServiceOfEveryListInOrder) {
    // The count is the sum over the lists, here 2 + 0 + 1 = 3, and an empty list leaves no bytes.
    const std::vector<ActiveService> none, first{Example(), Example()}, second{Example()};
    struct Case {
        std::string name;
        std::vector<const std::vector<ActiveService>*> lists;
        std::string hex;
    } cases[] = {
        {"no lists", {}, "00 00 00 05 00"},
        {"empty lists", {&none, &none}, "00 00 00 05 00"},
        {"three services from three lists",
         {&first, &none, &second},
         std::string("00 00 00 05 03 ") + exampleService + " " + exampleService + " " +
             exampleService},
    };
    for (const auto& c : cases) {
        ActiveServicesOfLists services;
        services.lists = c.lists;
        Buffer buffer;
        services.WriteRaw(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
}

}  // namespace
}  // namespace tolvaren::types
