// A world of the simulated PC for one test (Linux side): the host started in a temporary
// folder, asked over its socket, stopped at the end. start() also points this process's
// platform layer at it (QUIBEX_SIM); env() gives the same setting for programs run as children.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/simpc_transcript.h"

class simpc_world {
public:
    simpc_world() = default;
    simpc_world(const simpc_world&) = delete;
    simpc_world& operator=(const simpc_world&) = delete;
    ~simpc_world() { stop(); }

    bool start(const std::string& tag = "simpc");
    void stop();

    // One request, as the CLI sends it ("plug", "3", "pid=0x0483" ...); the reply's first
    // line ("ok ...", "err ...", "list N"); a list's lines follow, one per line.
    std::string ask(const std::vector<std::string>& words);
    // ask() and true when the reply is not an error.
    bool ok(const std::vector<std::string>& words);
    // What the board on the socket has received so far.
    std::string received(const std::string& socket);
    std::vector<transcript_entry> transcript() const;
    std::vector<std::string> env() const { return {"QUIBEX_SIM=" + socket_path}; }
    pid_t host_pid() const { return host_.pid(); }

    std::string dir, socket_path, transcript_path;

private:
    background_child host_;
};
