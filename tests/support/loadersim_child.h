// A stand-in Loader (loadersim) run in the background by an end-to-end test (Linux side),
// with its transcript in a temporary directory of its own.
#pragma once

#include "child_process.h"
#include "loader_transcript.h"

#include <string>
#include <vector>

struct loadersim_run {
    std::string dir;         // the run's temporary directory
    std::string transcript;  // dir + "/transcript.txt"
    background_child child;

    // Starts loadersim with args (plus --transcript) and waits up to wait_ms for its "listen"
    // (or "listen-failed") event. true when it listens. program replaces the Linux build's
    // loadersim, e.g. {"/usr/bin/wine", ".../loadersim.exe"} with env naming the prefix.
    bool start(const std::vector<std::string>& args, int wait_ms = 5000,
               const std::vector<std::string>& program = {}, const std::vector<std::string>& env = {})
    {
        dir = make_temp_dir("loadersim");
        transcript = dir + "/transcript.txt";
        std::vector<std::string> argv = program;
        if (argv.empty()) argv.push_back(std::string(QUIBEX_BIN_DIR) + "/loadersim");
        argv.push_back("--transcript");
        argv.push_back(transcript);
        argv.insert(argv.end(), args.begin(), args.end());
        if (!child.start(argv, dir + "/out.txt", dir + "/err.txt", env)) return false;
        bool listening = false;
        wait_until([&] {
            for (const loader_event& e : events()) {
                if (e.kind == "listen") listening = true;
                if (e.kind == "listen" || e.kind == "listen-failed") return true;
            }
            return !child.running();
        }, wait_ms);
        return listening;
    }

    std::vector<loader_event> events() const { return loader_transcript_read(transcript); }

    // Waits until at least n events of kind (on link, or any link when -1) are in the transcript.
    bool wait_for(const std::string& kind, size_t n = 1, int link = -1, int timeout_ms = 5000) const
    {
        return wait_until([&] { return loader_events(events(), kind, link).size() >= n; }, timeout_ms);
    }
};
