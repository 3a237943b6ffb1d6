// The stand-in data server and the slave simulator against the real daemon: what `make run`
// shows a newcomer.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"

namespace tolvaren::testing {
namespace {

// Runs the built tools as child processes and judges them by exit status and by the output they
// leave in Log(). Where the daemon takes part, the sink starts first, because the daemon's
// configuration needs the port the sink got; the daemon then starts from that configuration, and
// one test adds the slave simulator on the daemon's socket. The remaining tests run a tool or the
// demo script alone. Every process is described through the helper here, which captures stdout so
// that the expectations can search it.
DaemonProcess::Options Tool(const char* binary, std::vector<std::string> args) {
    DaemonProcess::Options options;
    options.binary = binary;
    options.args = std::move(args);
    options.captureStdout = true;
    return options;
}

// The sink, started on a free port, which it reports through a file.
struct Sink {
    // Declared ahead of the process, so it exists before the sink is given a path in it and is
    // destroyed only after the process object.
    TempDir dir;
    std::unique_ptr<DaemonProcess> process;
    int port = 0;

    explicit Sink(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--json", "--port-file", dir.File("port")};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<DaemonProcess>(Tool(TOLVAREN_SINK_BIN, args));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Port 0 doubles as "not known yet". If ten seconds pass without a port, it stays 0 and
        // the constructor still returns, so a test must check it before using Config().
        while (port == 0 && std::chrono::steady_clock::now() < deadline) {
            std::string text = ReadFile(dir.File("port"));
            // std::stoi throws on an empty string, so an empty read just means another round.
            if (!text.empty()) port = std::stoi(text);
            std::this_thread::sleep_for(10ms);
        }
    }

    // Meaningful only once the port is known. The instance id 5 is what the first test looks for
    // in the sink's output.
    std::string Config() const {
        return "[TOLVAREN]\nserver_address = 127.0.0.1\nserver_port = " + std::to_string(port) +
               "\ndomain_id = 3\ninst_id = 5\n";
    }
};

TEST(Tools, SinkSeesEveryRecordKindFromTheSimulatedSlave) {
    Sink sink;
    ASSERT_NE(sink.port, 0) << sink.process->Log();
    DaemonFixture f(sink.Config());
    auto& daemon = f.Start();
    // What a slave sends before the session is accepted is dropped.
    ASSERT_TRUE(daemon.WaitForLog("data server session created")) << daemon.Log();
    DaemonProcess sim(
        Tool(TOLVAREN_SLAVE_SIM_BIN, {"--socket", f.socketPath, "--count", "20", "--rate", "20"}));

    const char* kinds[] = {"session",         "text",    "realtime_metric", "cpu_time",
                           "db_connection",   "gc_time", "gc_count",        "gc_generation_time",
                           "active_services", "profile", "transaction"};
    for (const char* kind : kinds) {
        // The closing quote is part of the text sought, so a longer kind that merely begins with
        // this one does not match.
        EXPECT_TRUE(sink.process->WaitForLog(std::string(R"("kind":")") + kind + "\"", 20s))
            << kind << "\n"
            << f.daemon->Log();
    }
    EXPECT_EQ(sim.WaitExit(20s), 0) << sim.Log();
    EXPECT_NE(sim.Log().find("sent 20 transactions"), std::string::npos) << sim.Log();
    // Every one of the 20 transactions arrives with its profile.
    EXPECT_TRUE(sink.process->WaitForLog(R"("kind":"transaction")", 20s, 20));
    EXPECT_TRUE(sink.process->WaitForLog(R"("kind":"profile")", 20s, 20));

    // The sink is stopped and waited for before its output is copied, so the summary is looked for
    // in finished output.
    sink.process->Signal(SIGTERM);
    EXPECT_EQ(sink.process->WaitExit(), 0);
    const std::string out = sink.process->Log();
    EXPECT_NE(out.find(R"({"event":"answered","conn":1,"result":"OK"})"), std::string::npos);
    // No other whole number in JSON starts with 0, so this matches a count of zero only.
    EXPECT_NE(out.find(R"("malformed":0)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("event":"summary")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("inst_id":5)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("sid":3)"), std::string::npos) << out;
}

TEST(Tools, SinkRefusesTheSessionWithItsReason) {
    Sink sink({"--refuse", "under maintenance"});
    ASSERT_NE(sink.port, 0);
    DaemonFixture f(sink.Config());
    auto& daemon = f.Start();
    EXPECT_TRUE(daemon.WaitForLog("failed to create session: under maintenance")) << daemon.Log();
    EXPECT_TRUE(sink.process->WaitForLog(R"({"event":"answered","conn":1,"result":"FAIL"})"));
}

TEST(Tools, SinkAssignsAnInstanceId) {
    Sink sink({"--assign-instance-id", "-42"});
    ASSERT_NE(sink.port, 0);
    DaemonFixture f(sink.Config());
    auto& daemon = f.Start();
    ASSERT_TRUE(daemon.WaitForLog("data server session created")) << daemon.Log();
    // The configuration started with inst_id = 5, so -42 can only have come from the sink. The
    // file is read once, without a retry, so the daemon must have saved the id by the time it logs
    // the session.
    EXPECT_NE(ReadFile(f.configPath).find("inst_id = -42"), std::string::npos)
        << ReadFile(f.configPath);
}

TEST(Tools, SinkStopsAfterTheGivenNumberOfRecords) {
    Sink sink({"--exit-after", "1"});
    ASSERT_NE(sink.port, 0);
    DaemonFixture f(sink.Config());
    f.Start();
    EXPECT_EQ(sink.process->WaitExit(20s), 0);
    // No simulator runs here, so the daemon alone supplies the record. The closing brace keeps
    // counts such as 10 from matching.
    EXPECT_NE(sink.process->Log().find(R"("records":1})"), std::string::npos)
        << sink.process->Log();
}

TEST(Tools, CommandLines) {
    struct Case {
        const char* binary;
        std::vector<std::string> args;
        // The cases expect 0 for help, 2 for a command line that is refused, and 1 for a valid one
        // whose connection fails.
        int status;
        const char* shown;
    } cases[] = {
        {TOLVAREN_SINK_BIN, {"--help"}, 0, "usage: tolvaren-sink"},
        {TOLVAREN_SINK_BIN, {"--port", "70000"}, 2, "--port takes a whole number from 0 to 65535"},
        {TOLVAREN_SINK_BIN, {"--nope"}, 2, "unknown option \"--nope\""},
        {TOLVAREN_SINK_BIN, {"--port"}, 2, "--port needs a value"},
        {TOLVAREN_SINK_BIN, {"--json", "stray"}, 2, "unexpected argument \"stray\""},
        {TOLVAREN_SLAVE_SIM_BIN, {"--help"}, 0, "usage: tolvaren-slave-sim"},
        {TOLVAREN_SLAVE_SIM_BIN, {}, 2, "--socket is required"},
        {TOLVAREN_SLAVE_SIM_BIN,
         {"--socket", "/nonexistent/agent.sock", "--connect-timeout", "0.1"},
         1,
         "cannot connect to /nonexistent/agent.sock"},
    };
    for (const auto& c : cases) {
        DaemonProcess p(Tool(c.binary, c.args));
        EXPECT_EQ(p.WaitExit(), c.status) << c.shown;
        EXPECT_NE(p.Log().find(c.shown), std::string::npos) << p.Log();
    }
}

// What `make run` shows: each process's lines as they happen, and a daemon that stays healthy to
// the end.
TEST(Tools, DemoShowsTheDaemonAsItHappensAndHealthy) {
    const std::string master = TOLVAREN_MASTER_BIN;
    DaemonProcess::Options options = Tool("/bin/sh", {TOLVAREN_SOURCE_DIR "/scripts/run-demo"});
    // Cutting the master's path at its last slash gives the directory of the binaries:
    // /build/bin/master would give /build/bin.
    options.env = {{"DEMO_BIN", master.substr(0, master.rfind('/'))}, {"DEMO_SECONDS", "10"}};
    DaemonProcess demo(options);
    ASSERT_EQ(demo.WaitExit(60s), 0) << demo.Log();
    const std::string out = demo.Log();
    const size_t stopping = out.find("demo: stopping");
    ASSERT_NE(stopping, std::string::npos) << out;
    const size_t created = out.find("daemon | ");
    // A missing text fails this too: find then returns npos, which is greater than any offset. The
    // other upper-bound checks below work the same way.
    EXPECT_LT(out.find("data server session created"), stopping) << out;
    EXPECT_LT(created, stopping) << out;
    EXPECT_LT(out.find("agent  | "), stopping) << out;
    EXPECT_EQ(out.find("agent down"), std::string::npos) << out;
    // Midway the data server goes away and comes back, and the daemon is in session with it again.
    const size_t back = out.find("demo: the data server is back");
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_LT(out.find("demo: the data server goes away"), back) << out;
    // The search starts at the server's return, so the session made before the outage cannot
    // satisfy it.
    EXPECT_LT(out.find("data server session created", back), stopping) << out;
    // The daemon's own figures close the demo.
    const size_t figures = out.find("metrics| tolvaren_session_up 1");
    ASSERT_NE(figures, std::string::npos) << out;
    EXPECT_LT(figures, stopping) << out;
    EXPECT_NE(out.find("metrics| tolvaren_records_sent_total{kind=\"transaction\"} "),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace tolvaren::testing
