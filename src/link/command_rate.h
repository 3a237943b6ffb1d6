#pragma once

// The bytes of slaves' commands offered over the last minute, in one-second buckets: a compare and
// an addition per command.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvaren::link {

class CommandRate {
  public:
    static constexpr int64_t kSeconds = 60;

    void Add(int64_t nowMillis, uint64_t bytes) {
        const int64_t second = nowMillis / 1000;
        Bucket& bucket = buckets[size_t(second % kSeconds)];
        if (bucket.second != second) bucket = {second, 0};
        bucket.bytes += bytes;
    }
    // Bytes per second over the last minute.
    double PerSecond(int64_t nowMillis) const {
        const int64_t second = nowMillis / 1000;
        uint64_t total = 0;
        for (const Bucket& bucket : buckets)
            if (bucket.second > second - kSeconds && bucket.second <= second) total += bucket.bytes;
        return double(total) / double(kSeconds);
    }

  private:
    struct Bucket {
        int64_t second = -1;
        uint64_t bytes = 0;
    };
    std::array<Bucket, kSeconds> buckets{};
};

}  // namespace tolvaren::link
