// The tools' conversation with the Loader, as the stand-in answers and records it: greeting,
// simple commands, automatic mode, the loaded directory and file, the log batch, several links.
#include "loader_e2e.h"

#include <algorithm>

namespace {

using strings = std::vector<std::string>;

TEST_F(LoaderE2E, SimpleCommandsAreConfirmedAndUnknownOnesAreNot)
{
    ASSERT_TRUE(sim.start({}));
    ASSERT_EQ(loader_open(), 1);
    EXPECT_STREQ(loader_version_text(), "1.57");
    EXPECT_EQ(command_ok("comment: Quibexkit 1.49 - WINDOWS (quibex_reboot)"), 1);
    EXPECT_EQ(command_ok("show:arduino_attempt_reboot"), 1);
    EXPECT_EQ(command_ok("auto:on"), 1);
    // This sends a status command, as the recorded commands below show, and loader_auto reads the
    // block it brought back; the Ok to auto:on alone does not show the new mode.
    ASSERT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(loader_auto(), 1);
    EXPECT_EQ(command_ok("auto:off"), 1);
    ASSERT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(loader_auto(), 0);
    EXPECT_EQ(command_ok("erase:all"), 0);
    EXPECT_EQ(command_ok("auto:maybe"), 0);

    // Eight commands give six replies, because the two status commands are answered with a block
    // instead of an Ok or Error line.
    auto ev = events_after("reply", 6, 1);
    EXPECT_EQ(loader_texts(ev, "greet", 1), strings{"Quibex Loader 1.57"});
    EXPECT_EQ(loader_texts(ev, "cmd", 1),
              (strings{"comment: Quibexkit 1.49 - WINDOWS (quibex_reboot)", "show:arduino_attempt_reboot",
                       "auto:on", "status", "auto:off", "status", "erase:all", "auto:maybe"}));
    EXPECT_EQ(loader_texts(ev, "reply", 1),
              (strings{"Ok", "Ok", "Ok", "Ok", "Error: unknown command", "Error: unknown command"}));
    auto blocks = loader_events(ev, "status", 1);
    ASSERT_EQ(blocks.size(), 2u);
    // The first block was taken between auto:on and auto:off, hence auto:1. The order of the keys
    // and the closing EOT are part of what is checked.
    EXPECT_EQ(loader_status_lines(blocks[0]),
              (strings{"readable:0", "auto:1", "online:0", "online_count:0", "offline_count:0", "state:0",
                       "dir:", "file:", "EOT"}));
}

TEST_F(LoaderE2E, DirAndFileAreCheckedAndShownAsSent)
{
    std::string dir = make_temp_dir("sketch");
    write_file(dir + "/good.hex", ":0300300002337A1E\n:00000001FF\n");
    // The same record with its checksum one too high: 03+00+30+00+02+33+7A is E2 in hex, and 1E
    // brings the sum to 100, where 1F does not.
    write_file(dir + "/bad.hex", ":0300300002337A1F\n:00000001FF\n");
    // The tools send Windows paths: the same directory with backslashes, and one appended.
    std::string windows_dir = dir;
    std::replace(windows_dir.begin(), windows_dir.end(), '/', '\\');
    windows_dir += "\\";
    ASSERT_TRUE(sim.start({}));
    ASSERT_EQ(loader_open(), 1);

    struct step {
        std::string cmd;
        int ok;
        std::string dir, file;
        int readable;
    };
    // Being accepted and being readable are separate: bad.hex exists, so it is confirmed and
    // becomes the loaded file, but with readable 0. The steps build on one another, so their order
    // matters: the refused ones must still show what the step before them left.
    const step steps[] = {
        {"dir:" + windows_dir, 1, windows_dir, "", 0},
        {"file:good.hex", 1, windows_dir, "good.hex", 1},
        {"file:bad.hex", 1, windows_dir, "bad.hex", 0},
        {"file:missing.hex", 0, windows_dir, "bad.hex", 0},       // refused: nothing changes
        {"dir:" + dir + "/nothere\\", 0, windows_dir, "bad.hex", 0},
        {"dir:" + dir + "/", 1, dir + "/", "", 0},                // a new directory loads no file
        {"file:good.hex", 1, dir + "/", "good.hex", 1},
    };
    for (const step& s : steps) {
        EXPECT_EQ(command_ok(s.cmd), s.ok) << s.cmd;
        // Fetches a new status block, from which the three getters below answer.
        ASSERT_EQ(loader_wait_idle(), 1);
        EXPECT_STREQ(loader_dir(), s.dir.c_str()) << s.cmd;
        EXPECT_STREQ(loader_file(), s.file.c_str()) << s.cmd;
        EXPECT_EQ(loader_readable(), s.readable) << s.cmd;
    }
    // The Loader writes one note a step, so notes[2] belongs to bad.hex and notes[3] to
    // missing.hex. Both show the directory with forward slashes although it was sent with
    // backslashes, while the status keeps it as sent.
    auto notes = loader_texts(events_after("note", 7, 1), "note", 1);
    ASSERT_EQ(notes.size(), 7u);
    EXPECT_EQ(notes[2], "file " + dir + "/bad.hex unreadable: line 1: bad checksum");
    EXPECT_EQ(notes[3], "no file " + dir + "/missing.hex");
}

TEST_F(LoaderE2E, LogBatchRecordsArriveWithToolIdStampsAndTexts)
{
    ASSERT_TRUE(sim.start({}));
    tool_id = 4;
    log_printf("abc");
    log_printf("tab\there\n");
    // The texts carry what a line-based protocol could mangle: a tab, line ends, a backslash and a
    // byte that is not valid UTF-8 by itself. They must come back unchanged.
    log_printf("caf\xE9 \\ done\r\n");
    ASSERT_EQ(log_count, 3);
    // Copied before the upload, which empties the log, so that stamps and texts can be compared
    // afterwards.
    std::vector<log_entry> sent(log_entries, log_entries + 3);
    std::vector<std::string> texts;
    for (auto& e : sent) texts.push_back(e.text);

    loader_upload_log();
    EXPECT_EQ(log_count, 0);
    EXPECT_GE(loader_sock, 0);  // the upload leaves the link open
    auto records = loader_events(events_after("log", 3, 1), "log", 1);
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Records are numbered from 1 within their batch, and each also carries the size of the
        // batch.
        EXPECT_EQ(records[i].index, (int)i + 1);
        EXPECT_EQ(records[i].count, 3);
        EXPECT_EQ(records[i].tool, 4);
        EXPECT_EQ(records[i].sec, sent[i].sec);
        EXPECT_EQ(records[i].usec, sent[i].usec);
        EXPECT_EQ(records[i].text, texts[i]);
    }
    // The whole batch goes under a single command. This is checked before loader_close, which
    // sends a log entry of its own.
    EXPECT_EQ(loader_texts(sim.events(), "cmd", 1), strings{"log:3"});

    // The orderly disconnect sends its own entry on the same link, then closes it.
    loader_close();
    auto ev = events_after("close", 1, 1);
    EXPECT_EQ(loader_texts(ev, "log", 1).back(), "Disconnect");
    EXPECT_EQ(loader_texts(ev, "close", 1), strings{"peer"});
    // A single open event shows that the upload and the disconnect shared one link.
    EXPECT_EQ(loader_events(ev, "open").size(), 1u);
}

TEST_F(LoaderE2E, StatusStartsFromTheGivenValuesAndTheGreetingFromTheVersion)
{
    ASSERT_TRUE(sim.start({"--version", "1.5", "--auto", "1", "--online", "1", "--online-count", "5",
                           "--offline-count", "2", "--dir", "D:\\work\\", "--file", "sketch.hex", "--readable", "1"}));
    ASSERT_EQ(loader_open(), 1);
    // The part after the point is a number, not a decimal fraction: 1.5 is minor version 5, shown
    // with two digits as 1.05, and so lower than 1.42.
    EXPECT_STREQ(loader_version_text(), "1.05");
    EXPECT_EQ(loader_version_at_least(1, 42), 0);
    // No auto:, dir: or file: command has been sent, so the values read below come from the
    // options alone.
    ASSERT_EQ(loader_wait_idle(), 1);
    EXPECT_EQ(loader_auto(), 1);
    EXPECT_EQ(loader_online(), 1);
    EXPECT_EQ(loader_online_count(), 5u);
    EXPECT_EQ(loader_status_info.offline_count, 2u);
    EXPECT_STREQ(loader_dir(), "D:\\work\\");
    EXPECT_STREQ(loader_file(), "sketch.hex");
    EXPECT_EQ(loader_readable(), 1);
}

TEST_F(LoaderE2E, SeveralLinksAreServedAtOnce)
{
    ASSERT_TRUE(sim.start({}));
    ASSERT_EQ(loader_open(), 1);
    // A bare socket beside the client's own link, since the client functions keep their link in
    // the one global loader_sock. The Loader numbers links in order of opening, so this is link 2
    // in the events.
    int second = raw_link();
    ASSERT_GE(second, 0);
    // The second link is greeted and answered while the first stays open.
    std::string greeting = "Quibex Loader 1.57\n", got(greeting.size(), 0);
    std::string line;
    // The greeting is read to its exact length, newline included, so that the next line read is
    // the reply to the comment.
    ASSERT_TRUE(peer_read_bytes(second, got, greeting.size()));
    EXPECT_EQ(got, greeting);
    ASSERT_TRUE(peer_send(second, "comment: second\n"));
    ASSERT_TRUE(peer_read_line(second, line));
    EXPECT_EQ(line, "Ok");
    EXPECT_EQ(command_ok("comment: first"), 1);
    net_close(second);
    // Waits for the close of link 2; link 1 has had its reply by then and must show no close.
    auto ev = events_after("close", 1, 2);
    EXPECT_EQ(loader_texts(ev, "cmd", 1), strings{"comment: first"});
    EXPECT_EQ(loader_texts(ev, "cmd", 2), strings{"comment: second"});
    EXPECT_TRUE(loader_events(ev, "close", 1).empty());
}

// Help goes to standard output with exit status 0; a refused command line explains itself on
// standard error with status 2.
TEST_F(LoaderE2E, HelpListsTheOptionsAndABadOptionIsRefused)
{
    std::string bin = std::string(QUIBEX_BIN_DIR) + "/loadersim";
    child_result help = run_child({bin, "--help"}, "", 10000);
    EXPECT_EQ(help.exit_status, 0);
    for (const char* option : {"--port", "--any-interface", "--listen-after", "--reply", "--silent", "--delay",
                               "--close-on", "--drop-log-after", "--status-omit", "--busy", "drop-links"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    child_result bad = run_child({bin, "--colour", "blue"}, "", 10000);
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_NE(bad.err.find("unknown option --colour"), std::string::npos) << bad.err;
    // The option is known here and has a value, but the value is not a status key, so values are
    // checked at start as well as option names.
    child_result no_value = run_child({bin, "--status-omit", "colour"}, "", 10000);
    EXPECT_EQ(no_value.exit_status, 2);
    EXPECT_NE(no_value.err.find("unknown status key colour"), std::string::npos) << no_value.err;
}

}  // namespace
