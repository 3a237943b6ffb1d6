#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace tolvaren::testing {

// A daemon started in a temporary directory with a configuration that names an unreachable data
// server unless the test gives its own.
struct DaemonFixture {
    TempDir dir;
    std::string configPath;
    std::string socketPath;
    std::unique_ptr<DaemonProcess> daemon;

    explicit DaemonFixture(std::string config = "[TOLVAREN]\nserver_address = 127.0.0.1\n"
                                                "server_port = 1\ndomain_id = 1\ninst_id = 1\n")
        : configPath(dir.Write("tolvaren.ini", config)), socketPath(dir.File("agent.sock")) {}

    DaemonProcess& Start(std::vector<std::string> extraArgs = {},
                         DaemonProcess::Options options = {}) {
        options.binary = TOLVAREN_MASTER_BIN;
        options.args = {configPath, socketPath};
        options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
        daemon = std::make_unique<DaemonProcess>(std::move(options));
        return *daemon;
    }
};

}  // namespace tolvaren::testing
