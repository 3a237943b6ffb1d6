#pragma once

// The outage run: the daemon with a disk spool loses its data server for a while under load, then
// gets it back; what it keeps, how much memory it takes meanwhile and how fast it replays.

#include <cstddef>
#include <string>

namespace tolvaren::load {

struct OutageOptions {
    std::string master;
    double seconds = 600;  // without a data server
    double rate = 1000;    // transactions a second; 0: as fast as the daemon takes them
    size_t slaves = 10;
    double warm = 5;   // seconds of load on a healthy link first
    double tail = 60;  // paced: seconds of new transactions after the server returns
};

// Prints the figures; 1 when a transaction was lost, duplicated or reordered, or memory passed
// its bound.
int RunOutage(const OutageOptions& options);

}  // namespace tolvaren::load
