// The spool on the standard transaction's frames: zstd against zlib on one block (ratio and
// speed), and appends to a spool on this machine's disk, written and synced as the daemon does.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <simdjson.h>
#include <unistd.h>

#include "agent/intake/new_data.h"
#include "agent/intake/text_storage.h"
#include "load/workload.h"
#include "protocol/protocol.h"
#include "protocol/types/transaction.h"
#include "spool/format.h"
#include "spool/spool.h"

namespace {

using namespace tolvaren;

// The frames of one standard transaction as the record queue holds them: its five SQL texts'
// records, the profile and the transaction.
base::Buffer StandardCommand(uint64_t txid) {
    static const simdjson::padded_string text(load::EndTransactionParameter());
    simdjson::dom::parser parser;
    const auto profiles = parser.parse(text)["profiler"]["profiles"].value();
    intake::TextStorage storage;
    intake::DecodeState decoding;
    base::Buffer frames;
    profile::Data data;
    intake::NewData(
        42, -123456, {profiles, true},
        [&](uint8_t kind, std::string_view sql) {
            const auto& record = storage.GetTextRecord(kind, sql);
            protocol::AppendRequest(frames, protocol::CommandAgentData,
                                    protocol::CommandMethodPutRecord, record);
            return record.Hash;
        },
        data, decoding.sql);
    protocol::AppendRequest(frames, protocol::CommandAgentData, protocol::CommandMethodPutRawRecord,
                            data);
    types::Transaction t;
    t.Id = txid;
    t.Elapsed = 1234;
    t.EndTime = 1700000000000 + static_cast<int64_t>(txid % 100000);
    t.ClientAddress = "10.0.0.7";
    t.Guid = "4f1c2a9e-" + std::to_string(txid);
    protocol::AppendRequest(frames, protocol::CommandAgentData, protocol::CommandMethodPutRawRecord,
                            t);
    return frames;
}

// One block's raw payload of standard transactions.
base::Buffer RawBlock() {
    base::Buffer raw;
    for (uint64_t id = 1; raw.size() < spool::kBlockBytes; ++id) {
        spool::AppendCommand(raw, StandardCommand(1'000'000 + id));
    }
    return raw;
}

void BM_SpoolCompressZstd(benchmark::State& state) {
    const base::Buffer raw = RawBlock();
    base::Buffer stored;
    spool::Codec codec;
    for (auto _ : state) {
        codec.Compress(raw, stored);
        benchmark::DoNotOptimize(stored.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
    state.counters["ratio"] = static_cast<double>(raw.size()) / static_cast<double>(stored.size());
}
BENCHMARK(BM_SpoolCompressZstd);

// Argument: zlib's level.
void BM_SpoolCompressZlib(benchmark::State& state) {
    const base::Buffer raw = RawBlock();
    base::Buffer stored(compressBound(static_cast<uLong>(raw.size())));
    uLongf size = 0;
    for (auto _ : state) {
        size = static_cast<uLongf>(stored.size());
        compress2(stored.data(), &size, raw.data(), static_cast<uLong>(raw.size()),
                  static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(stored.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
    state.counters["ratio"] = static_cast<double>(raw.size()) / static_cast<double>(size);
}
BENCHMARK(BM_SpoolCompressZlib)->Arg(1)->Arg(6);

void BM_SpoolDecompressZstd(benchmark::State& state) {
    const base::Buffer raw = RawBlock();
    base::Buffer stored;
    spool::BlockHeader header;
    spool::Codec codec;
    header.codec = codec.Compress(raw, stored);
    header.rawLength = static_cast<uint32_t>(raw.size());
    base::Buffer back;
    for (auto _ : state) {
        codec.Decompress(header, stored, back);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_SpoolDecompressZstd);

// Standard transactions appended to a spool in the build directory's filesystem, a Flush (write
// and fdatasync) every 1,000, as a second's timer would at 1,000 a second; items per second is
// transactions per second.
void BM_SpoolAppendStandard(benchmark::State& state) {
    const std::string dir = "spool-bench-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::vector<base::Buffer> commands;
    for (uint64_t id = 0; id < 64; ++id) commands.push_back(StandardCommand(2'000'000 + id));
    spool::Limits limits;
    limits.maxBytes = uint64_t{1} << 40;
    limits.reserveFraction = 0;
    {
        spool::Spool spool(dir, limits);
        spool.Open();
        size_t n = 0;
        size_t bytes = 0;
        for (auto _ : state) {
            const auto& c = commands[n % commands.size()];
            if (spool.Append(c) != spool::Outcome::Stored) {
                state.SkipWithError("spool refused");
                break;
            }
            bytes += c.size();
            if (++n % 1000 == 0) spool.Flush();
            // Drained now and then, so the run does not fill the disk.
            if (n % 200'000 == 0) {
                std::vector<base::Buffer> out;
                while (spool.Read(out, 1 << 20) > 0) {
                    spool.Commit(out.size());
                    out.clear();
                }
            }
        }
        spool.Flush();
        state.SetItemsProcessed(static_cast<int64_t>(n));
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        state.counters["command_bytes"] = static_cast<double>(commands[0].size());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpoolAppendStandard)->UseRealTime()->MinTime(3);

}  // namespace
