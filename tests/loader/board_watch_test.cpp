// The stand-in Loader's board watcher on the simulated PC: boards in their bootloader counted
// online and offline, and programmed in automatic mode with a readable file.
#include "loader_e2e.h"
#include "platform/clock.h"
#include "tests/support/simpc_world.h"

namespace {

using strings = std::vector<std::string>;

// 16 bytes at 0x0000 and 3 at 0x0030 fall in the first 64-byte block; 2 bytes after an
// extended linear address of 0x0001 land in the block at 0x10000.
const char* const sketch_hex =
    ":100000000C9434000C9446000C9446000C9446006A\n"
    ":0300300002337A1E\n"
    ":020000040001F9\n"
    ":02000000ABCD86\n"
    ":00000001FF\n";

struct BoardWatch : LoaderE2E {
    simpc_world world;
    std::string sketch_dir;

    void SetUp() override
    {
        LoaderE2E::SetUp();
        ASSERT_TRUE(world.start("watch"));
        sketch_dir = make_temp_dir("sketch");
        write_file(sketch_dir + "/sketch.hex", sketch_hex);
        write_file(sketch_dir + "/notes.hex", "not an image\n");
    }
    // The Loader is pointed at this test's simulated PC by world.env(); a test that calls
    // sim.start itself bypasses it.
    bool start_loader(strings args)
    {
        args.insert(args.begin(), "--watch-boards");
        return sim.start(args, 5000, {}, world.env());
    }
    // Loads a file the way post_compile does, through the runtime's link.
    void load(const std::string& file)
    {
        ASSERT_EQ(loader_open(), 1);
        ASSERT_EQ(command_ok("dir:" + sketch_dir), 1);
        ASSERT_EQ(command_ok("file:" + file), 1);
    }
    loader_status_block status()
    {
        EXPECT_EQ(loader_status(loader_sock), 1);
        return loader_status_info;
    }
    // The prefixes take in board-online, board-offline, program, programmed and program-failed, in
    // the order they were recorded, so a test can compare the whole sequence and an extra event
    // fails it.
    strings watch_events()
    {
        strings out;
        for (const loader_event& e : sim.events())
            if (e.kind.rfind("board-", 0) == 0 || e.kind.rfind("program", 0) == 0) out.push_back(e.kind + " " + e.text);
        return out;
    }
    // The output reports the board received, as hex.
    strings reports()
    {
        strings out;
        for (const transcript_entry& t : world.transcript())
            if (t.what() == "output") out.push_back(t.get("bytes"));
        return out;
    }
};

// Where the Loader reports the board on port 1; the last number follows the port, so a board on
// port 3 ends in /3.
const std::string loc = "usb:0/140000/0/1";

TEST_F(BoardWatch, ARebootedBoardIsProgrammedWithTheImageAndReturnsToItsApplication)
{
    ASSERT_TRUE(world.ok({"plug", "1", "pid=0x0483"}));
    // Programming is stretched so that the status request made after the program event still finds
    // the Loader busy, with state 1.
    ASSERT_TRUE(start_loader({"--program-ms", "1500"}));
    load("sketch.hex");
    ASSERT_EQ(command_ok("auto:on"), 1);
    ASSERT_TRUE(world.ok({"reboot", "1"}));
    ASSERT_TRUE(sim.wait_for("program"));
    loader_status_block busy = status();
    EXPECT_EQ(busy.state, 1);
    EXPECT_EQ(busy.online, 1);
    EXPECT_EQ(busy.online_count, 1u);
    ASSERT_TRUE(world.ok({"wait", "app", "1", "timeout=5000"}));
    // The board is back in its application before the watcher need have noticed, so the event list
    // and counts are read after the offline event.
    ASSERT_TRUE(sim.wait_for("board-offline"));
    // The 21 bytes are the 16, 3 and 2 of the data records; the 0xFF fill of the gaps is not
    // counted.
    EXPECT_EQ(watch_events(), (strings{"board-online " + loc, "program " + loc + " sketch.hex 21 bytes in 2 blocks",
                                       "programmed " + loc, "board-offline " + loc}));
    loader_status_block after = status();
    EXPECT_EQ(after.state, 0);
    // online is the present number and falls back to 0, while the two counts accumulate and stay
    // at 1.
    EXPECT_EQ(after.online, 0);
    EXPECT_EQ(after.online_count, 1u);
    EXPECT_EQ(after.offline_count, 1u);

    // Report number, address low first, the block with its gaps 0xFF; then the all-ones end.
    auto ff = [](int n) { return std::string(2 * (size_t)n, 'f'); };
    strings r = reports();
    ASSERT_EQ(r.size(), 3u);
    // The block adds up to 64 bytes: 16 of data, 32 of gap from 0x10 to 0x2F, 3 of data at 0x30
    // and 13 of fill up to 0x3F.
    EXPECT_EQ(r[0], "00000000" "0c9434000c9446000c9446000c944600" + ff(32) + "02337a" + ff(13));
    // After report number 00 the address bytes 00 00 01, low first, give 0x10000; 2 bytes of data
    // and 62 of fill complete the block.
    EXPECT_EQ(r[1], "00000001" "abcd" + ff(62));
    EXPECT_EQ(r[2], "00ffffff" + std::string(2 * 64, '0'));
}

TEST_F(BoardWatch, NoProgrammingWithAutomaticModeOffOrAnUnreadableFile)
{
    struct row {
        const char* name;
        const char* file;
        bool auto_on;
        const char* failure;  // the program-failed text, or null when none is written
    };
    const std::string spoiled = loc + " spoiled.hex: line 1: no colon";
    // The first two rows make no attempt at all, so not even a failure is recorded. In the third
    // the file was good when loaded, and its failure shows that it is read again when the board
    // comes online.
    for (const row& c : {row{"auto off", "sketch.hex", false, nullptr},
                         row{"unreadable file", "notes.hex", true, nullptr},
                         row{"file spoiled after loading", "spoiled.hex", true, spoiled.c_str()}}) {
        SCOPED_TRACE(c.name);
        // A world and a Loader of its own keep one row's events and board state out of the next;
        // the fixture's world takes no part.
        simpc_world w;
        ASSERT_TRUE(w.start("watch-none"));
        ASSERT_TRUE(w.ok({"plug", "1", "pid=0x0483"}));
        loadersim_run loader;
        ASSERT_TRUE(loader.start({"--watch-boards"}, 5000, {}, w.env()));
        // The link functions share global state such as loader_sock, so it is reset before and
        // after a row's Loader.
        reset_link();
        ASSERT_EQ(loader_open(), 1);
        ASSERT_EQ(command_ok("dir:" + sketch_dir), 1);
        // The file must be a valid image while the file: command is handled and is overwritten
        // straight after it, before the reboot can lead to programming.
        write_file(sketch_dir + "/spoiled.hex", sketch_hex);
        ASSERT_EQ(command_ok(std::string("file:") + c.file), 1);
        write_file(sketch_dir + "/spoiled.hex", "not an image any more\n");
        if (c.auto_on) {
            ASSERT_EQ(command_ok("auto:on"), 1);
        }
        ASSERT_TRUE(w.ok({"reboot", "1"}));
        ASSERT_TRUE(loader.wait_for("board-online"));
        platform_sleep_ms(600);  // several scans
        // A short timeout makes this a check that the board is still in its bootloader, not a wait
        // for it to get there.
        EXPECT_TRUE(w.ok({"wait", "bootloader", "1", "timeout=1"}));
        // Kinds are matched whole here: the third row's program-failed event does not count as
        // program.
        EXPECT_TRUE(loader_events(loader.events(), "program").empty());
        EXPECT_TRUE(loader_events(loader.events(), "programmed").empty());
        EXPECT_EQ(loader_texts(loader.events(), "program-failed"), c.failure ? strings{c.failure} : strings{});
        for (const transcript_entry& t : w.transcript()) EXPECT_NE(t.what(), "output");
        EXPECT_EQ(status().online, 1);
        loader_close();
        reset_link();
    }
}

// Programming needs no fresh arrival: the board is already online when automatic mode is switched
// on, and is not rebooted again. The second board shows that one running its application is
// neither counted nor disturbed.
TEST_F(BoardWatch, ABoardWaitingInItsBootloaderIsProgrammedOnceAutomaticModeComesOn)
{
    ASSERT_TRUE(world.ok({"plug", "1", "pid=0x0483", "bootloader=1"}));
    ASSERT_TRUE(world.ok({"plug", "2", "pid=0x0483"}));  // in its application: not online
    ASSERT_TRUE(start_loader({"--program-ms", "0"}));
    ASSERT_TRUE(sim.wait_for("board-online"));
    load("sketch.hex");
    EXPECT_EQ(status().online, 1);
    ASSERT_EQ(command_ok("auto:on"), 1);
    ASSERT_TRUE(sim.wait_for("programmed"));
    ASSERT_TRUE(world.ok({"wait", "app", "1", "timeout=5000"}));
    EXPECT_TRUE(world.ok({"wait", "app", "2", "timeout=1"}));
}

// Port 3's board is online from the start and port 1's comes and goes twice, which makes 3
// arrivals; two returns to the application and one unplugging make 3 departures.
TEST_F(BoardWatch, CountsFollowEveryLeaveAndReturn)
{
    ASSERT_TRUE(world.ok({"plug", "1", "pid=0x0483"}));
    ASSERT_TRUE(world.ok({"plug", "3", "pid=0x0483", "bootloader=1"}));
    ASSERT_TRUE(start_loader({}));
    ASSERT_TRUE(sim.wait_for("board-online"));
    ASSERT_EQ(loader_open(), 1);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(world.ok({"reboot", "1"}));
        // The second argument is the number of events to wait for. Port 3 supplied the first, so
        // round 1 waits for 2 and round 2 for 3. Without these waits a board could come and go
        // between two scans unseen.
        ASSERT_TRUE(sim.wait_for("board-online", 1 + (size_t)round));
        ASSERT_TRUE(world.ok({"run", "1"}));
        ASSERT_TRUE(sim.wait_for("board-offline", (size_t)round));
    }
    ASSERT_TRUE(world.ok({"unplug", "3"}));
    ASSERT_TRUE(sim.wait_for("board-offline", 3));
    loader_status_block s = status();
    EXPECT_EQ(s.online, 0);
    EXPECT_EQ(s.online_count, 3u);
    EXPECT_EQ(s.offline_count, 3u);
    EXPECT_EQ(watch_events(), (strings{"board-online usb:0/140000/0/3", "board-online " + loc, "board-offline " + loc,
                                       "board-online " + loc, "board-offline " + loc,
                                       "board-offline usb:0/140000/0/3"}));
}

TEST_F(BoardWatch, WithoutASimulatedPcTheWatcherFindsNothingAndTheLoaderServes)
{
    // Started directly, without world.env(), and given a socket path in the sketch directory where
    // nothing listens. Automatic mode is on from the start, so the missing PC is met with
    // programming enabled.
    ASSERT_TRUE(sim.start({"--watch-boards", "--auto", "1"}, 5000, {}, {"QUIBEX_SIM=" + sketch_dir + "/none.sock"}));
    ASSERT_TRUE(sim.wait_for("watch"));
    platform_sleep_ms(300);
    ASSERT_EQ(loader_open(), 1);
    loader_status_block s = status();
    EXPECT_EQ(s.online, 0);
    EXPECT_EQ(s.online_count, 0u);
    EXPECT_TRUE(sim.child.running());
}

}  // namespace
