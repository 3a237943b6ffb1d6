// The running services with the arrival rate, sent each cycle (one second) as one snapshot.

#include "agent/loops/active_service_loop.h"

#include <algorithm>

#include <asio/steady_timer.hpp>

#include "agent/intake/commons.h"
#include "agent/intake/slave.h"
#include "agent/loops/snapshot.h"
#include "protocol/types/realtime_metric.h"
#include "utils/failure.h"
#include "utils/log.h"

namespace tolvaren::loops {

using protocol::CommandAgentData;
using protocol::CommandMethodPutRawRecord;
using protocol::CommandMethodPutRecord;

ActiveServiceLoop::ActiveServiceLoop(asio::io_context& ioContext, intake::SlaveCommons& shared,
                                     std::chrono::milliseconds cycle)
    : io(ioContext), commons(shared), period(cycle), task(ioContext.get_executor()) {}

void ActiveServiceLoop::Start() {
    task.Spawn(run(), "active service loop");
}

asio::awaitable<void> ActiveServiceLoop::End() {
    co_await task.Stop();
}

asio::awaitable<void> ActiveServiceLoop::run() {
    asio::steady_timer timer(io);
    for (;;) {
        co_await Sleep(timer, period);
        try {
            cycle();
        } catch (const std::exception&) {
            // The rest of the cycle is abandoned, an over-sized record included.
        }
    }
}

void ActiveServiceLoop::cycle() {
    // Snapshot and rotation in one step: no suspension until the records are built. The services
    // are written from the slaves' own lists, which cannot change before the request is encoded
    // (it is encoded when handed over, before anything suspends).
    types::ActiveServicesOfLists services;
    const auto& slaves = commons.registry.Slaves();
    services.lists.reserve(slaves.size());
    for (const auto& slave : slaves) services.lists.push_back(&slave->ActiveServices());
    const float arrivalRate = commons.arrivals.Rotate();

    types::RealTimeMetric metric = types::NewRealTimeMetric(commons.instanceId);
    metric.Append(types::RealTimeMetricArrivalRate, base::Float(arrivalRate));

    SendSnapshot(commons.link, [&](base::Buffer& out) {
        appendActiveServices(out, services);
        protocol::AppendRequest(out, CommandAgentData, CommandMethodPutRecord, metric);
    });
}

void ActiveServiceLoop::appendActiveServices(base::Buffer& out,
                                             const types::ActiveServicesOfLists& all) {
    const size_t start = out.size();
    try {
        protocol::AppendRequest(out, CommandAgentData, CommandMethodPutRawRecord, all);
        if (trimmed) {
            size_t total = 0;
            for (const auto* list : all.lists) total += list->size();
            utils::Logf("active services fit the request limit again: {} sent", total);
            trimmed = false;
        }
        return;
    } catch (const utils::Failure& failure) {
        if (failure.Kind() != utils::FailureKind::RefusedRecord) throw;
    }
    // More services than one request holds: the longest-running go, as they matter most to
    // whoever looks for what hangs.
    types::ActiveServicesOfPointers selection;
    for (const auto* list : all.lists)
        for (const types::ActiveService& service : *list) selection.services.push_back(&service);
    std::stable_sort(selection.services.begin(), selection.services.end(),
                     [](const types::ActiveService* a, const types::ActiveService* b) {
                         return a->ElapsedTime > b->ElapsedTime;
                     });
    out.resize(start);
    const size_t kept = protocol::AppendLargestFit(
        out, CommandAgentData, CommandMethodPutRawRecord, selection.services.size(),
        [&](size_t n) -> const types::ActiveServicesOfPointers& {
            selection.count = n;
            return selection;
        });
    if (!trimmed) {
        utils::Logf("active services trimmed to fit the request limit: {} of {} sent", kept,
                    selection.services.size());
        trimmed = true;
    }
}

}  // namespace tolvaren::loops
