/*
 * Checks the bytes of profile elements, of their parameters and of the Data record that holds
 * them. An element is a DataType with position and times, plus a DataContent with the details;
 * Pack merges the times from the first with the fields of the second. Data::WriteRaw then wraps
 * each of these packs together with its type and position. The smaller forms are tested first, and
 * the Data cases reuse the same timing entry.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/db.h"
#include "protocol/types/profile/error.h"
#include "protocol/types/profile/external_call.h"
#include "protocol/types/profile/file.h"
#include "protocol/types/profile/message.h"
#include "protocol/types/profile/method.h"
#include "protocol/types/profile/socket.h"
#include "support/hex.h"

namespace tolvaren::profile {
namespace {

using base::Buffer;
using testing::Hex;
using testing::HexOf;
using testing::Norm;

// The entry of the worked examples: start 1000 (02 03 E8), start CPU 5 (01 05), elapsed 20
// (01 14), elapsed CPU 3 (01 03).
DataType Entry() {
    DataType entry;
    entry.Index = 0;
    // Goes out as 01 FF, right behind the index, in the ProfileData rows.
    entry.ParentIndex = -1;
    entry.StartTime = 1000;
    entry.StartCPU = 5;
    entry.ElapsedTime = 20;
    entry.ElapsedCPU = 3;
    return entry;
}

// Packs the content alone, without the type and position that Data adds around it. Entry's Content
// stays unset here because Pack is called on the content directly.
std::string PackHex(const DataContent& content) {
    DataType entry = Entry();
    Buffer buffer;
    content.Pack(entry).WriteRaw(buffer);
    return Hex(buffer);
}

// The strings are taken by value and moved into place, so callers can pass literals without a
// second copy.
BoundParam Bound(std::string key, std::string value, uint8_t type, int64_t start, int64_t end) {
    BoundParam p;
    p.Key = std::move(key);
    p.Value = std::move(value);
    p.ParamType = type;
    p.StartIndex = start;
    p.EndIndex = end;
    return p;
}

// In each row the first byte is the size of the pack and the second its element count. Start time
// and start CPU come first throughout. What follows depends on the kind: a method adds both
// elapsed values, a fetch or message only the elapsed time, and an error, file or socket neither
// of them.
TEST(ProfileElement, Packs) {
    Method method;
    // A negative hash takes as few bytes as its value allows: -123456 is 16777216 - 123456 =
    // 0xFE1DC0, so three bytes.
    method.NameHash = -123456;

    Error error;
    error.ErrorType = 3;
    error.ErrorHash = 77;
    Error negative;
    // The error type has a fixed width of two bytes, so -1 is 02 FF FF here and not the shorter 01
    // FF.
    negative.ErrorType = -1;

    ExternalCall call;
    // The protocol is written twice: inside the embedded outgoing call next to host and port, and
    // again behind it, before the two hashes.
    call.Protocol = 12;
    call.Host = "api";
    call.Port = 443;
    call.TextHash = 5;
    call.DescHash = 6;

    DBExecute exec;
    exec.DBType = 24;
    exec.Host = "db";
    exec.Port = 3306;
    exec.Method = 1;
    exec.QueryHash = -1;
    // One empty string is still one parameter. It is written as a pack with the count 1, unlike an
    // empty list, which is 01 00.
    exec.InlineParams = {""};
    exec.BoundParams = {Bound("%s", "42", BoundParamNumericType, 26, 28)};

    DBExecute bare;  // no placeholders, no inline values
    // Empty parameter lists are written as packs with the count 0, the bytes 01 00, and not as an
    // absent 00.
    bare.DBType = 24;
    bare.Host = "db";
    bare.Port = 3306;

    DBFetch fetch;
    fetch.Count = 300;
    Message message;
    message.Message = "hi";
    DBMessage dbMessage;
    dbMessage.MessageType = 2;
    File file;
    file.Name = "a.txt";
    file.Mode = 2;
    Socket socket;
    // Host and ports are not separate elements. They are joined into one text, here 47 characters
    // long, hence the size 2F.
    socket.Host = "10.0.0.5";
    socket.HostPort = 5432;
    socket.LocalPort = 51000;
    Socket emptySocket;
    Socket negativeSocket;
    negativeSocket.Host = "h";
    negativeSocket.HostPort = -1;

    struct Case {
        std::string name;
        // A reference keeps the concrete type behind the abstract base. The objects are locals
        // declared above, so they outlive the table.
        const DataContent& content;
        DataTypeId type;
        std::string hex;
    } cases[] = {
        {"method", method, 16, "12 07 02 03 E8 01 05 01 14 01 03 03 FE 1D C0 01 00 01 00"},
        {"error", error, 1, "0D 03 02 03 E8 01 05 06 02 02 00 03 01 4D"},
        {"error type -1", negative, 1, "0D 03 02 03 E8 01 05 06 02 02 FF FF 01 00"},
        {"external call", call, 32,
         "29 09 02 03 E8 01 05 01 14 01 03 "
         "16 01 06 01 0C 09 01 02 03 61 70 69 02 01 BB 01 00 01 00 01 00 01 00 "
         "01 0C 01 05 01 06 01 00"},
        {"db execute", exec, 48,
         "43 0C 02 03 E8 01 05 01 14 01 03 "
         "15 01 06 01 18 08 01 02 02 64 62 02 0C EA 01 00 01 00 01 00 01 00 "
         "01 01 04 FF FF FF FF 01 FF 00 06 01 04 02 00 01 FF "
         "0F 01 0D 05 02 25 73 02 34 32 01 02 01 1A 01 1C 01 00"},
        {"db execute without params", bare, 48,
         "30 0C 02 03 E8 01 05 01 14 01 03 "
         "15 01 06 01 18 08 01 02 02 64 62 02 0C EA 01 00 01 00 01 00 01 00 "
         "01 00 04 00 00 00 00 01 FF 00 01 00 01 00 01 00"},
        {"db fetch", fetch, 64, "0B 04 02 03 E8 01 05 01 14 02 01 2C"},
        {"message", message, 80, "0B 04 02 03 E8 01 05 01 14 02 68 69"},
        {"db message, empty", dbMessage, 96, "10 07 02 03 E8 01 05 01 14 01 03 01 02 01 01 01 00"},
        {"file", file, 128, "0E 04 02 03 E8 01 05 01 02 05 61 2E 74 78 74"},
        {"socket", socket, 144,
         "38 04 02 03 E8 01 05 01 07 2F " +
             HexOf("Socket[addr=10.0.0.5,port=5432,localport=51000]")},
        {"socket, empty", emptySocket, 144,
         "29 04 02 03 E8 01 05 01 07 20 " + HexOf("Socket[addr=,port=0,localport=0]")},
        {"socket, negative port", negativeSocket, 144,
         "2B 04 02 03 E8 01 05 01 07 22 " + HexOf("Socket[addr=h,port=-1,localport=0]")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PackHex(c.content), Norm(c.hex)) << c.name;
        // The type is not part of the pack's bytes, so it needs its own check. Data writes it in
        // front, as 01 10 for a method.
        EXPECT_EQ(c.content.Type(), c.type) << c.name;
    }
}

// A bound parameter has five elements: key, value, type, start and end. An inline one has only its
// value and the type byte FF. A default BoundParam is two empty strings and three zeros, 9 bytes
// with the count.
TEST(ProfileElement, Params) {
    struct Case {
        std::string name;
        std::function<void(Buffer&)> write;
        std::string hex;
    } cases[] = {
        {"bound %s = 42",
         [](Buffer& b) { Bound("%s", "42", BoundParamNumericType, 26, 28).WriteRaw(b); },
         "0D 05 02 25 73 02 34 32 01 02 01 1A 01 1C"},
        {"bound, no value", [](Buffer& b) { BoundParam().WriteRaw(b); },
         "09 05 00 00 01 00 01 00 01 00"},
        {"inline x", [](Buffer& b) { InlineBoundParam("x").WriteRaw(b); }, "05 02 01 78 01 FF"},
        {"inline empty",
         [](Buffer& b) {
             base::Writer out(b);
             // The free function must give the same layout as InlineBoundParam::WriteRaw, without
             // a parameter object being built by the caller.
             WriteRawInlineBoundParam(out, "");
         },
         "04 02 00 01 FF"},
    };
    for (const auto& c : cases) {
        Buffer buffer;
        c.write(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
}

// Txid and service hash have fixed widths of eight and four bytes. The entries follow as one pack,
// which is 01 00 when there are none.
TEST(ProfileData, WriteRaw) {
    Data empty;
    empty.Txid = 1;
    empty.ServiceHash = 2;

    Data one;
    one.Txid = 1;
    one.ServiceHash = 2;
    {
        auto method = std::make_unique<Method>();
        // Set before the move two lines down, since method is null afterwards and the entry owns
        // the content.
        method->NameHash = -123456;
        DataType entry = Entry();
        entry.Content = std::move(method);
        one.Profiles.push_back(std::move(entry));
    }

    // An entry past 127 bytes: every enclosing size grows to FE and two bytes.
    Data longOne;
    longOne.Txid = 1;
    longOne.ServiceHash = 2;
    {
        auto message = std::make_unique<Message>();
        // The sizes add up from the inside: the text is 150 (96), its element 161 (A1), the entry
        // 173 (AD) and the list 177 (B1). Each one is above 127, so each prefix itself adds three
        // bytes to the level around it.
        message->Message = std::string(150, 'm');
        DataType entry = Entry();
        entry.Index = 0;
        entry.Content = std::move(message);
        longOne.Profiles.push_back(std::move(entry));
    }

    Data noContent;
    noContent.Txid = 1;
    noContent.ServiceHash = 2;
    // With no Content set, type and content both become 00, while the position pack 05 02 01 00 01
    // FF is still written.
    noContent.Profiles.push_back(Entry());

    struct Case {
        std::string name;
        const Data& data;
        std::string hex;
    } cases[] = {
        {"empty", empty, "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 01 00"},
        {"one method", one,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 1E 01 1C 03 01 10 05 02 01 00 "
         "01 FF 12 07 02 03 E8 01 05 01 14 01 03 03 FE 1D C0 01 00 01 00"},
        {"long entry", longOne,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 FE 00 B1 01 FE 00 AD 03 01 50 "
         "05 02 01 00 01 FF FE 00 A1 04 02 03 E8 01 05 01 14 FE 00 96 " +
             HexOf(std::string(150, 'm'))},
        // Never built by the decoder; written as absent rather than crashing.
        {"entry without content", noContent,
         "00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 0B 01 09 03 00 05 02 01 00 01 "
         "FF 00"},
    };
    for (const auto& c : cases) {
        Buffer buffer;
        c.data.WriteRaw(buffer);
        EXPECT_EQ(Hex(buffer), Norm(c.hex)) << c.name;
    }
    Buffer buffer;
    one.WriteRaw(buffer);
    // The fixed part takes 4 + 1 + 9 + 5 = 19 bytes, and the entry list 1 + 30.
    EXPECT_EQ(buffer.size(), 50u);
}

}  // namespace
}  // namespace tolvaren::profile
