// quibex_reboot run as quibex_post_compile runs it, on a simulated PC of its own and against a
// stand-in Loader in the test's own loopback.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/loadersim_child.h"
#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using strings = std::vector<std::string>;

enum { LOADER_CONTROL_PORT = 7001 };

struct RebootTool : ::testing::Test {
    simpc_world world;
    loadersim_run loader;
    background_child tool;
    std::string out_path, err_path;

    void SetUp() override;

    // The stand-in Loader with its control channel, readable unless args say otherwise.
    void start_loader(strings args = {});
    // The stand-in Loader watching the simulated PC's bus, with a readable image loaded, so that
    // it counts a board in its bootloader online and programs it in automatic mode.
    void start_watching_loader(strings args = {});
    // Waits until the watcher has programmed the board at location and it runs its application.
    void wait_programmed(const std::string& socket, const std::string& location);
    void plug(const std::string& socket, const strings& keys);

    // Runs the tool to its end.
    child_result run(const strings& args, int timeout_ms = 30000);
    // Starts it in the background; finish() waits for its end.
    void start(const strings& args);
    child_result finish(int timeout_ms = 30000);

    // A control line to the stand-in Loader; its answer.
    std::string control(const std::string& line);
    // Waits until the board at socket is in its bootloader, then has the Loader count one
    // board online.
    void came_online_after_reboot(const std::string& socket);

    // What the stand-in Loader received, once every link has closed: commands without log
    // batches, and the log records (each must come from the reboot tool).
    strings loader_commands();
    strings loader_log();

    // Device transcript entries matching every pair.
    std::vector<transcript_entry> devices(const std::map<std::string, std::string>& match);
};

// This tool's wording of the support notice.
extern const std::string reboot_support_notice;
