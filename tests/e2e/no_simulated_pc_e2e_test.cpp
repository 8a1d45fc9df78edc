// The sim flavour's programs that read devices, started while no simulated PC answers: each
// says so once on standard error and exits with status 1 instead of finding an empty machine.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string bin(const char* name) { return std::string(QUIBEX_BIN_DIR) + "/" + name; }

TEST(NoSimulatedPc, EveryDeviceReadingProgramSaysSoAndExits1)
{
    const std::string sock = make_temp_dir("nosim") + "/absent.sock";
    const std::string said = "No simulated PC answers at " + sock +
                             ": start its host (simpc serve) or set QUIBEX_SIM to its socket.\n";
    struct run {
        std::vector<std::string> argv;
        std::string input;
    };
    const run runs[] = {
        {{bin("quibex_ports"), "-L"}, ""},
        {{bin("quibex_ports"), "-J2"}, ""},
        {{bin("quibex_serialmon"), "usb:0/140000/0/3"}, ""},
        {{bin("quibex_reboot"), "-port=usb:0/140000/0/3", "-portprotocol=Quibex"}, ""},
        {{bin("quibex_discovery")}, "HELLO 1 \"test\"\nSTART_SYNC\n"},
        {{bin("quibex_monitor")}, "HELLO 1 \"test\"\n"},
    };
    for (const run& r : runs) {
        SCOPED_TRACE(r.argv[0] + (r.argv.size() > 1 ? " " + r.argv[1] : ""));
        child_result c = run_child(r.argv, r.input, 20000, {"QUIBEX_SIM=" + sock});
        EXPECT_FALSE(c.timed_out);
        EXPECT_EQ(c.exit_status, 1);
        EXPECT_EQ(c.err, said);
        EXPECT_EQ(c.out, "");
    }
}

}  // namespace
