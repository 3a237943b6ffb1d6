#pragma once

namespace tolvaren::utils {
struct Stats;
}
namespace tolvaren::link {
class Link;
class RecordQueue;
}  // namespace tolvaren::link
namespace tolvaren::intake {
class Listener;
class Registry;
class TextStorage;
}  // namespace tolvaren::intake

namespace tolvaren::ops {

// What the operator surface reads of the daemon, and nothing it could change. The composition
// root makes it from the components it owns, which outlive every reader.
struct DaemonView {
    const utils::Stats& stats;
    const link::Link& link;
    const link::RecordQueue& queue;
    const intake::Registry& slaves;
    const intake::TextStorage& texts;
    const intake::Listener& listener;
};

}  // namespace tolvaren::ops
