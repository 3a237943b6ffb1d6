// Encoding cost of the records sent most often: a transaction, the running services, a profile;
// alone and in the request frame that carries them.
#include <benchmark/benchmark.h>

#include <memory>

#include "protocol/protocol.h"
#include "protocol/types/active_services.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/db.h"
#include "protocol/types/profile/error.h"
#include "protocol/types/profile/external_call.h"
#include "protocol/types/profile/message.h"
#include "protocol/types/profile/method.h"
#include "protocol/types/profile/socket.h"
#include "protocol/types/transaction.h"

namespace {

using namespace tolvaren;

// Gives each caller the same fixed record, so runs can be compared. The numbers run from small
// counts such as 2 calls up to an id that needs 61 bits, with one negative hash among them.
types::Transaction MakeTransaction() {
    types::Transaction t;
    t.Id = 0x1234567890ABCDEFULL;
    t.Elapsed = 1234;
    t.ElapsedCpu = 456;
    t.EndTime = 1700000000123;
    t.SqlCount = 12;
    t.SqlTime = 310;
    t.FetchCount = 40;
    t.FetchTime = 22;
    t.ExternalCallCount = 2;
    t.ExternalCallTime = 180;
    t.ClientAddress = "192.168.10.23";
    t.Wmonid = 987654321;
    t.UserHash = -1234567;
    t.ServiceHash = 891568578;
    t.Guid = "5f3c2a10-7d4e-4b1a-9c2f-0e6d8b7a1c55";
    t.BrowserInfoHash = 77777;
    return t;
}

void BM_Transaction(benchmark::State& state) {
    // Built once, ahead of the timed loop, so that setting the fields and allocating the strings
    // are not measured.
    const types::Transaction t = MakeTransaction();
    base::Buffer buffer;
    for (auto _ : state) {
        // Emptying the buffer before each write keeps it at one record. The storage already grown
        // is reused, so passes after the first measure the encoding and not the allocation.
        buffer.clear();
        t.Write(buffer);
        // Makes the result count as used; otherwise the compiler could drop the encoding as work
        // nobody reads.
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_Transaction);

// As the router appends a record: the frame's headers and the record.
template <typename Record>
void Frame(benchmark::State& state, const Record& record) {
    // The record is only borrowed. Callers pass a temporary, which lives until this call returns
    // and so outlasts the loop. The buffer is shared by all passes, as in the benchmarks without a
    // frame, so the difference between the two is the cost of the frame.
    base::Buffer buffer;
    for (auto _ : state) {
        buffer.clear();
        protocol::AppendRequest(buffer, protocol::CommandAgentData,
                                protocol::CommandMethodPutRawRecord, record);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void BM_TransactionFrame(benchmark::State& state) {
    Frame(state, MakeTransaction());
}
BENCHMARK(BM_TransactionFrame);

void BM_ActiveServices100(benchmark::State& state) {
    std::vector<types::ActiveService> list;
    for (int i = 0; i < 100; ++i) {
        types::ActiveService s;
        // Every field but the running mode and the two counts moves with i, so the 100 services
        // differ: elapsed time goes from 1500 to 1500 + 99 * 37 = 5163. The counts cycle through 0
        // to 6 and 0 to 2, the mode through 0 to 3, which puts zeros among the encoded values.
        s.ServiceHash = 891568578 + i;
        s.ElapsedTime = 1500 + i * 37;
        s.Id = 1000000 + i;
        s.Wmonid = i;
        s.ThreadHash = 140234567 + i;
        s.ClientAddress = "10.0.3." + std::to_string(i);
        s.CpuTime = 300 + i;
        s.SqlCount = i % 7;
        s.FetchCount = i % 3;
        s.StartTime = 1700000000000 + i;
        s.RunningMode = static_cast<uint8_t>(i % 4);
        s.RunningHash = -99887766 + i;
        s.RunningTime = 20 + i;
        list.push_back(s);
    }
    types::ActiveServicesOfLists services;
    // Takes a pointer, so the list must stay alive and in place until the last write below.
    services.lists.push_back(&list);
    base::Buffer buffer;
    for (auto _ : state) {
        buffer.clear();
        services.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    // The buffer is cleared at the start of each pass, so this is the size of one encoding, not
    // the sum of all passes.
    state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_ActiveServices100);

// Takes ownership of the content and derives the timings from the index, so entries differ yet
// repeat from run to run: index 3 starts 39 after the base time, at CPU 50009, and lasts 43 with 8
// of CPU.
profile::DataType Entry(int64_t index, int64_t parent, std::unique_ptr<profile::DataContent> c) {
    profile::DataType entry;
    entry.Index = index;
    entry.ParentIndex = parent;
    entry.StartTime = 1700000000000 + index * 13;
    entry.StartCPU = 50000 + index * 3;
    entry.ElapsedTime = 40 + index;
    entry.ElapsedCPU = 5 + index;
    entry.Content = std::move(c);
    return entry;
}

// A realistic 20-entry profile: methods around five SQL statements with their fetches, two
// outgoing calls, a message, an error and a socket.
profile::Data MakeProfile() {
    profile::Data data;
    data.Txid = 0x1234567890ABCDEFLL;
    data.ServiceHash = 891568578;
    int64_t index = 0;
    // Numbers entries in the order of the calls. The first has parent -1 and becomes the root; all
    // later ones name entry 0 as parent, so the tree is one level deep. The pointer handed over is
    // empty afterwards, so a content's fields must be set before the call.
    auto add = [&](std::unique_ptr<profile::DataContent> c) {
        data.Profiles.push_back(Entry(index, index == 0 ? -1 : 0, std::move(c)));
        ++index;
    };
    for (int i = 0; i < 5; ++i) {
        auto method = std::make_unique<profile::Method>();
        method->NameHash = -123456 - i;
        add(std::move(method));
        auto exec = std::make_unique<profile::DBExecute>();
        exec->DBType = types::OutRemoteCallTypePostgreSQL;
        exec->Host = "db-primary.internal";
        exec->Port = 5432;
        exec->Method = 1;
        exec->QueryHash = -1274296614 + i;
        // One of the inline parameters is empty, so that case is encoded too.
        exec->InlineParams = {"active", "42", ""};
        for (int p = 0; p < 2; ++p) {
            profile::BoundParam bound;
            bound.Key = "%s";
            bound.Value = p == 0 ? "alice@example.com" : "1024";
            bound.ParamType =
                p == 0 ? profile::BoundParamStringType : profile::BoundParamNumericType;
            // The ranges are two long, like the key, and do not overlap: 40 to 42, then 56 to 58.
            bound.StartIndex = 40 + p * 16;
            bound.EndIndex = 42 + p * 16;
            exec->BoundParams.push_back(bound);
        }
        add(std::move(exec));
        // The fifth statement gets no fetch, which holds the total at 20: 5 methods, 5 statements
        // and 4 fetches make 14, and the method, two calls, message, error and socket below add 6.
        // The benchmark names state that total.
        if (i < 4) {
            auto fetch = std::make_unique<profile::DBFetch>();
            fetch->Count = 120;
            add(std::move(fetch));
        }
    }
    auto method = std::make_unique<profile::Method>();
    method->NameHash = 4242;
    add(std::move(method));
    for (int i = 0; i < 2; ++i) {
        auto call = std::make_unique<profile::ExternalCall>();
        call->Protocol = types::OutRemoteCallTypeHTTPS;
        call->Host = "api.payments.example.com";
        call->Port = 443;
        call->TextHash = 555 + i;
        call->DescHash = 777;
        add(std::move(call));
    }
    auto message = std::make_unique<profile::Message>();
    message->Message = "cache miss for key user:1024";
    add(std::move(message));
    auto error = std::make_unique<profile::Error>();
    error->ErrorType = 2;
    error->ErrorHash = 99;
    add(std::move(error));
    auto socket = std::make_unique<profile::Socket>();
    socket->Host = "10.0.0.5";
    socket->HostPort = 6379;
    socket->LocalPort = 51000;
    add(std::move(socket));
    return data;
}

void BM_ProfileData20(benchmark::State& state) {
    const profile::Data data = MakeProfile();
    base::Buffer buffer;
    for (auto _ : state) {
        buffer.clear();
        data.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Reported from the data itself, so a change to the profile that breaks the 20 in the name
    // shows in the output.
    state.counters["entries"] = static_cast<double>(data.Profiles.size());
    state.counters["bytes"] = static_cast<double>(buffer.size());
}
BENCHMARK(BM_ProfileData20);

void BM_ProfileData20Frame(benchmark::State& state) {
    Frame(state, MakeProfile());
}
BENCHMARK(BM_ProfileData20Frame);

// The same with a new buffer each time: the cost including the buffer's growth.
void BM_ProfileData20FreshBuffer(benchmark::State& state) {
    const profile::Data data = MakeProfile();
    for (auto _ : state) {
        // Declared inside the loop, so each pass also pays for freeing the buffer.
        base::Buffer buffer;
        data.WriteRaw(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_ProfileData20FreshBuffer);

}  // namespace
