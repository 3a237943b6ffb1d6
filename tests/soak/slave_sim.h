#pragma once

// One simulated language agent for the soak: connects, shakes hands and sends a paced, mixed stream
// of every command, each tagged with its own number; answers the master's detail requests; opens a
// new link whenever the master closes its old one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::soak {

struct SentCommand {
    int64_t seq = 0;
    int parts = 0;  // tagged frames it should turn into; 0 for commands that send nothing
    // Kept by the daemon while there is no session and sent in order: every command with parts
    // but active_detail, whose answer goes out at once or not at all.
    bool queued = false;
    std::chrono::steady_clock::time_point sent;  // when the last byte was written
    uint64_t link = 0;                           // which of the slave's links it went on
};

struct SlaveOptions {
    std::string socketPath;
    int pid = 0;
    int paceMinMs = 20;
    int paceMaxMs = 60;
};

class SlaveSim {
  public:
    SlaveSim(int slaveIndex, SlaveOptions chosen, uint32_t seed);

    // Runs until `stop` is set; meant for a thread of its own.
    void Run(const std::atomic<bool>& stop);

    bool Connected() const { return connected; }
    int Index() const { return index; }
    const std::vector<SentCommand>& Sent() const { return sent; }
    uint64_t Links() const { return links; }
    uint64_t DetailAnswers() const { return detailAnswers; }
    uint64_t Abandoned() const { return abandoned; }
    uint64_t Commands() const { return static_cast<uint64_t>(nextSeq); }

  private:
    bool connect(const std::atomic<bool>& stop);
    bool sendAll(std::string_view bytes, const std::atomic<bool>& stop);
    bool waitAndRead(std::chrono::milliseconds pause);
    bool readRequests();
    std::string nextCommand(int& parts, bool& detail);

    int index;
    SlaveOptions options;
    std::mt19937 generator;
    int fd = -1;
    std::atomic<bool> connected{false};
    std::string incoming;
    std::vector<std::pair<int64_t, uint32_t>> detailRequests;  // txid, request id
    int64_t nextSeq = 0;
    bool announceService = true;
    std::vector<SentCommand> sent;
    uint64_t links = 0;
    uint64_t detailAnswers = 0;
    uint64_t abandoned = 0;
};

}  // namespace tolvaren::soak
