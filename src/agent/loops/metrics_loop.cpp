// The host and process figures, sent each cycle (one second) as one snapshot.

#include "agent/loops/metrics_loop.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <asio/steady_timer.hpp>

#include "agent/intake/commons.h"
#include "agent/intake/slave.h"
#include "agent/loops/snapshot.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/realtime_metric.h"
#include "utils/log.h"
#include "utils/procfs.h"
#include "utils/stats.h"

namespace tolvaren::loops {

using protocol::CommandAgentData;
using protocol::CommandMethodPutRawRecord;
using protocol::CommandMethodPutRecord;

MetricsLoop::MetricsLoop(asio::io_context& ioContext, intake::SlaveCommons& shared,
                         MetricsLoopSettings given)
    : io(ioContext), commons(shared), settings(given), task(ioContext.get_executor()) {}

void MetricsLoop::Start() {
    task.Spawn(run(), "metrics loop");
}

asio::awaitable<void> MetricsLoop::End() {
    co_await task.Stop();
}

asio::awaitable<void> MetricsLoop::run() {
    utils::RunningFlag running(commons.stats.metricsLoopRunning);
    const auto startTime = std::chrono::steady_clock::now();
    utils::ProcFs proc(utils::ProcRoot());
    asio::steady_timer timer(io);
    for (;;) {
        co_await Sleep(timer, settings.cycle);
        if (!settings.debugMode && commons.registry.Size() == 0 &&
            std::chrono::steady_clock::now() - startTime > settings.agentDownAfter) {
            utils::Log("agent down: slave not found");
            co_return;
        }
        bool goOn = true;
        try {
            goOn = cycle(proc);
        } catch (const std::exception& e) {
            // The rest of the cycle is abandoned.
            utils::Log(e.what());
        }
        if (!goOn) co_return;
    }
}

namespace {

// The figures of the slaves' processes, summed over the slaves whose process the proc tree knows.
struct ProcessSums {
    double cpuPercent = 0;
    float memoryMiB = 0;
    uint32_t dbTotal = 0;  // signed 32-bit sums that wrap
    uint32_t dbActive = 0;
};

// One process's figures as read in one cycle, and how far the reading got.
struct ProcessFigures {
    enum class Failed { Nothing, Open, Cpu, Memory } failed = Failed::Nothing;
    double cpuPercent = 0;
    uint64_t residentBytes = 0;
};

ProcessFigures ReadProcessFigures(utils::ProcFs& proc, int32_t pid) {
    ProcessFigures figures;
    if (!proc.OpenProcess(pid)) {
        figures.failed = ProcessFigures::Failed::Open;
        return figures;
    }
    std::optional<double> cpu = proc.ReadProcessCpuPercent(pid);
    if (!cpu) {
        figures.failed = ProcessFigures::Failed::Cpu;
        return figures;
    }
    figures.cpuPercent = *cpu;
    std::optional<uint64_t> resident = proc.ReadProcessResidentBytes(pid);
    if (!resident) {
        figures.failed = ProcessFigures::Failed::Memory;
        return figures;
    }
    figures.residentBytes = *resident;
    return figures;
}

// Adds one slave's process figures to the sums; false, logged, when one could not be read.
bool AddProcessFigures(const ProcessFigures& figures, ProcessSums& sums) {
    switch (figures.failed) {
        case ProcessFigures::Failed::Open:
            utils::Log("failed to new process");
            return false;
        case ProcessFigures::Failed::Cpu:
            utils::Log("failed to read process cpu usage");
            return false;
        case ProcessFigures::Failed::Memory:
        case ProcessFigures::Failed::Nothing:
            break;
    }
    sums.cpuPercent += figures.cpuPercent;
    if (figures.failed == ProcessFigures::Failed::Memory) {
        utils::Log("failed to read process mem info");
        return false;
    }
    const float mebibyte = std::ldexp(1.0f, -20);
    sums.memoryMiB = static_cast<float>(figures.residentBytes) * mebibyte + sums.memoryMiB;
    return true;
}

ProcessSums SumSlaveProcesses(utils::ProcFs& proc,
                              const std::vector<std::shared_ptr<intake::Slave>>& slaves) {
    ProcessSums sums;
    // The processes are listed once for the whole walk: once per slave costs a listing of every
    // process each.
    const std::optional<std::vector<int32_t>> processes = proc.ProcessIds();
    if (!processes) return sums;
    auto listed = [&](int32_t pid) {
        return pid > 0 && std::binary_search(processes->begin(), processes->end(), pid);
    };
    // Each process is read once a cycle however many connections it holds (an application may
    // open many); every slave still adds its process's figures, as each is counted.
    std::unordered_map<int32_t, ProcessFigures> read;
    for (const auto& slave : slaves) {
        // The connecting process's id, when the proc tree knows it: in a container the handshake
        // carries the agent's id in its own namespace.
        const int32_t pid = listed(slave->PeerPid()) ? slave->PeerPid() : slave->Pid();
        if (!std::binary_search(processes->begin(), processes->end(), pid)) continue;
        auto [at, fresh] = read.try_emplace(pid);
        if (fresh) at->second = ReadProcessFigures(proc, pid);
        if (!AddProcessFigures(at->second, sums)) continue;
        sums.dbTotal += static_cast<uint32_t>(slave->DBConnections().Total);
        sums.dbActive += static_cast<uint32_t>(slave->DBConnections().Active);
    }
    return sums;
}

// The host's CPU time by kind, as shares of all of it since boot.
types::CPUTime CpuShares(const utils::CpuTimes& t) {
    const double total = t.user + t.system + t.nice + t.iowait + t.irq + t.softirq + t.steal +
                         t.guest + t.guestNice + t.idle + t.stolen;
    types::CPUTime shares;
    shares.IoWait = static_cast<float>(t.iowait / total);
    shares.Nice = static_cast<float>(t.nice / total);
    shares.User = static_cast<float>(t.user / total);
    shares.System = static_cast<float>(t.system / total);
    return shares;
}

types::RealTimeMetric HostMetric(int16_t instanceId, const ProcessSums& sums,
                                 const utils::LoadAverage& load,
                                 const utils::MemoryFigures& memory) {
    types::RealTimeMetric metric = types::NewRealTimeMetric(instanceId);
    metric.Append(types::RealTimeMetricProcCPU, base::Float(static_cast<float>(sums.cpuPercent)));
    metric.Append(types::RealTimeMetricSYSCpu, base::Float(static_cast<float>(load.load1)));
    metric.Append(types::RealTimeMetricProcMem, base::Float(sums.memoryMiB));
    metric.Append(types::RealTimeMetricSysMem, base::Float(static_cast<float>(memory.used >> 20)));
    metric.Append(types::RealTimeMetricSysMemRate,
                  base::Float(static_cast<float>(memory.usedPercent)));
    return metric;
}

types::DBConnection Connections(int16_t instanceId, const ProcessSums& sums) {
    types::DBConnection connections;
    connections.InstanceId = instanceId;
    connections.Total = static_cast<int32_t>(sums.dbTotal);
    connections.Active = static_cast<int32_t>(sums.dbActive);
    return connections;
}

}  // namespace

bool MetricsLoop::cycle(utils::ProcFs& proc) {
    std::optional<utils::LoadAverage> load = proc.ReadLoadAverage();
    if (!load) return true;
    std::optional<utils::MemoryFigures> memory = proc.ReadMemory();
    if (!memory) return true;
    // Nothing here suspends, so the slave list cannot change while it is walked.
    const ProcessSums sums = SumSlaveProcesses(proc, commons.registry.Slaves());
    std::optional<utils::CpuTimes> times = proc.ReadCpuTimes();
    if (!times) {
        utils::Log("failed to read cpu times");
        return false;
    }
    const types::CPUTime cpuTime = CpuShares(*times);
    const types::RealTimeMetric metric = HostMetric(commons.instanceId, sums, *load, *memory);
    const types::DBConnection connections = Connections(commons.instanceId, sums);
    // Without a session the records are skipped: they describe this moment only.
    SendSnapshot(commons.link, [&](base::Buffer& out) {
        protocol::AppendRequest(out, CommandAgentData, CommandMethodPutRawRecord, cpuTime);
        protocol::AppendRequest(out, CommandAgentData, CommandMethodPutRecord, metric);
        protocol::AppendRequest(out, CommandAgentData, CommandMethodPutRecord, connections);
    });
    return true;
}

}  // namespace tolvaren::loops
