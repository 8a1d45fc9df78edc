// loadersim: a stand-in Quibex Loader. Listens, greets, answers the tools' commands, takes
// their log batches and writes everything it sees to a transcript.
#include "../../platform/clock.h"
#include "../../platform/net.h"
#include "board_watch.h"
#include "link.h"
#include "options.h"
#include "transcript.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Often enough that a board's stay in its bootloader is never missed; a scan that finds
// nothing new is one device list.
enum { WATCH_PERIOD_MS = 100 };

static void accept_forever(net_socket listener, bool control)
{
    int links = 0;
    for (;;) {
        net_socket s = net_accept(listener);
        if (s < 0) {
            platform_sleep_ms(10);  // a failing accept must not spin
            continue;
        }
        if (control) std::thread(serve_control, s).detach();
        else std::thread(serve_link, s, ++links).detach();
    }
}

// Opened through the shell (as the tools directory's quibex.exe) the stand-in gets no
// arguments; it then takes them, separated by blanks, from LOADERSIM_OPTIONS.
static std::vector<std::string> options_from_environment(const char* program)
{
    std::vector<std::string> args = {program};
    const char* text = std::getenv("LOADERSIM_OPTIONS");
    std::istringstream words(text ? text : "");
    for (std::string w; words >> w;) args.push_back(w);
    return args;
}

int main(int argc, char** argv)
{
    std::vector<std::string> env_args;
    std::vector<char*> env_argv;
    if (argc == 1) {
        env_args = options_from_environment(argv[0]);
        for (std::string& a : env_args) env_argv.push_back(&a[0]);
        argc = (int)env_argv.size();
        env_argv.push_back(nullptr);
        argv = env_argv.data();
    }
    loader_startup startup;
    std::string error = loader_parse_command_line(argc, argv, &startup);
    if (!error.empty()) {
        std::fprintf(stderr, "loadersim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (startup.help) {
        loader_print_help(stdout);
        return 0;
    }
    if (!net_startup()) {
        std::fprintf(stderr, "loadersim: the network layer did not start\n");
        return 1;
    }
    if (!transcript_open(startup.transcript)) {
        std::fprintf(stderr, "loadersim: cannot write %s\n", startup.transcript.c_str());
        return 1;
    }
    transcript_event(0, "start");
    if (startup.control_port) {
        net_socket control = net_listen(startup.control_port, 0);
        std::string where = "127.0.0.1:" + std::to_string(startup.control_port);
        if (control < 0) {
            transcript_event(0, "listen-failed", where);
            std::fprintf(stderr, "loadersim: cannot listen on %s\n", where.c_str());
            return 1;
        }
        transcript_event(0, "control-listen", where);
        std::thread(accept_forever, control, true).detach();
    }
    if (startup.listen_after_ms > 0) platform_sleep_ms((int)startup.listen_after_ms);
    std::string where = std::string(startup.any_interface ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(startup.port);
    net_socket listener = net_listen(startup.port, startup.any_interface);
    if (listener < 0) {
        transcript_event(0, "listen-failed", where);
        std::fprintf(stderr, "loadersim: cannot listen on %s\n", where.c_str());
        return 1;
    }
    transcript_event(0, "listen", where);
    std::fprintf(stderr, "loadersim: listening on %s\n", where.c_str());
    if (startup.watch_boards) {
        transcript_event(0, "watch", "every " + std::to_string(WATCH_PERIOD_MS) + " ms");
        board_watch_start(WATCH_PERIOD_MS);
    }
    accept_forever(listener, false);
}
