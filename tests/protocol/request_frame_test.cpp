// A record that writes itself through the request frame's writer: its regions stand behind the
// frame's headers in the same buffer, and a size prefix widened there moves only the record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/protocol.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/message.h"
#include "protocol/types/transaction.h"
#include "support/hex.h"
#include "utils/failure.h"

namespace tolvaren::protocol {
namespace {

using testing::Hex;
using testing::HexOf;
using testing::Norm;

profile::Data ProfileWithMessage(std::string text) {
    profile::Data data;
    data.Txid = 1;
    data.ServiceHash = 2;
    auto message = std::make_unique<profile::Message>();
    message->Message = std::move(text);
    data.Profiles.emplace_back().Content = std::move(message);
    return data;
}

TEST(RequestFrame, NestedRegionsWidenedBehindTheHeaders) {
    base::Buffer frames = {0xEE};  // a frame before it stays as it is
    AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord,
                  ProfileWithMessage(std::string(130, 'a')));
    EXPECT_EQ(Hex(frames),
              Norm("EE"
                   // length 195; data frame, stream id 0; request id 0, 4000 ms, 722, method 2
                   "00 00 00 C3 00 00 00 00 00 00 00 00 00 00 00 00 0F A0 02 D2 02"
                   // kind 7, three elements: txid 1, service hash 2
                   "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02"
                   // the entries: 156 bytes, one entry of 152: kind 80, index and parent 0
                   "FE 00 9C 01 FE 00 98 03 01 50 05 02 01 00 01 00"
                   // the message's pack, 140 bytes: three times 0, the 130-byte text
                   "FE 00 8C 04 01 00 01 00 01 00 FE 00 82") +
                  " " + HexOf(std::string(130, 'a')));
}

TEST(RequestFrame, ARefusedRecordLeavesTheFramesBefore) {
    base::Buffer frames;
    types::Transaction transaction;
    AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord, transaction);
    const base::Buffer before = frames;
    try {
        AppendRequest(frames, CommandAgentData, CommandMethodPutRawRecord,
                      ProfileWithMessage(std::string(MaxRequestMessageLength, 'a')));
        ADD_FAILURE() << "an over-sized record was taken";
    } catch (const utils::Failure& failure) {
        EXPECT_EQ(failure.Kind(), utils::FailureKind::RefusedRecord);
    }
    EXPECT_EQ(frames, before);
}

}  // namespace
}  // namespace tolvaren::protocol
