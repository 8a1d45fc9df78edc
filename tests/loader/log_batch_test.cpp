// Log batches the stand-in cannot take whole: a link dropped in the middle of a batch, and
// records that break the format.
#include "loader_e2e.h"

#include <cstring>

namespace {

using strings = std::vector<std::string>;

std::string record(const std::string& text, int tool = 4, unsigned sec = 1, unsigned usec = 2)
{
    unsigned char h[LOADER_RECORD_HEADER];
    loader_record_header(h, (unsigned)text.size(), tool, sec, usec);
    return std::string((const char*)h, sizeof h) + text + std::string(1, '\0');
}

TEST_F(LoaderE2E, AnUploadAfterALinkDroppedMidBatchSendsEverythingAgain)
{
    // The drop applies to the first batch only, so the second upload can go through against the
    // same process.
    ASSERT_TRUE(sim.start({"--drop-log-after", "3", "--first", "1"}));
    // Far more than the sockets can buffer, so the tool is still sending when the link drops.
    const int entries = 700;
    // With 700 entries this makes about 4.9 million bytes.
    std::string filler(7000, 'x');
    for (int i = 0; i < entries; ++i) log_printf("entry %d %s", i, filler.c_str());
    // Makes sure the log took every entry, since the counts below rely on it.
    ASSERT_EQ(log_count, entries);

    loader_upload_log();
    EXPECT_EQ(loader_sock, -1);     // the failed send dropped the link
    EXPECT_EQ(log_count, entries);  // and kept the log
    // No explicit reopen is needed: the upload finds no link and opens one itself, which becomes
    // link 2.
    loader_upload_log();
    EXPECT_EQ(log_count, 0);
    EXPECT_GE(loader_sock, 0);

    // The total spans both links: 3 records decoded before the drop and all 700 after it, 703 in
    // all.
    auto ev = events_after("log", 3 + entries, -1, 30000);
    EXPECT_EQ(loader_events(ev, "log", 1).size(), 3u);
    EXPECT_EQ(loader_texts(ev, "close", 1), strings{"dropped"});
    auto again = loader_events(ev, "log", 2);
    ASSERT_EQ(again.size(), (size_t)entries);
    // Indexes in the transcript start at 1, while the entries were numbered from 0.
    for (int i = 0; i < entries; ++i) {
        ASSERT_EQ(again[i].index, i + 1);
        ASSERT_EQ(again[i].count, entries);
        ASSERT_EQ(again[i].text, "entry " + std::to_string(i) + " " + filler);
    }
    // Both batches announce the full count, so the three records that did arrive the first time
    // are not subtracted.
    EXPECT_EQ(loader_texts(ev, "cmd"), (strings{"log:700", "log:700"}));
}

TEST_F(LoaderE2E, MalformedRecordsAreReportedAndTheLinkIsClosed)
{
    std::string bad_magic = record("abc");
    // Only the second magic byte is cleared, so the report shows the intact FC followed by 00.
    bad_magic[1] = 0;
    std::string too_long = record("abc");
    // The length is stored low byte first: 0xEF + 0x3F * 256 = 239 + 16128 = 16367, one more than
    // the limit.
    too_long[2] = (char)0xEF;  // 16367
    too_long[3] = (char)0x3F;
    std::string pad = record("abc");
    // Byte 6 is the middle one of the three that must be zero, hence "00 01 00" in the report.
    pad[6] = 1;
    std::string no_zero = record("abc");
    // The last byte is the terminator, and 'X' is 0x58.
    no_zero.back() = 'X';
    struct bad_case {
        const char* name;
        std::string bytes;
        std::string fault;
        size_t good_records;
    };
    const bad_case cases[] = {
        {"magic", "log:1\n" + bad_magic, "1/1 bad magic FC 00", 0},
        {"length", "log:1\n" + too_long, "1/1 length 16367 over 16366", 0},
        {"padding", "log:1\n" + pad, "1/1 bytes 5-7 not zero: 00 01 00", 0},
        {"no zero byte", "log:1\n" + no_zero, "1/1 byte after the text is 58, not zero", 0},
        {"zero inside", "log:1\n" + record(std::string("a\0c", 3)), "1/1 zero byte inside the text", 0},
        {"second of two", "log:2\n" + record("fine") + bad_magic, "2/2 bad magic FC 00", 1},
        {"count", "log:two\n", "count two", 0},
        {"negative count", "log:-1\n", "count -1", 0},
    };
    ASSERT_TRUE(sim.start({}));
    int link = 0;
    for (const bad_case& c : cases) {
        ++link;
        int s = raw_link();
        ASSERT_GE(s, 0) << c.name;
        std::string greeting;
        ASSERT_TRUE(peer_read_line(s, greeting)) << c.name;
        ASSERT_TRUE(peer_send(s, c.bytes)) << c.name;
        // Wait for the Loader's own close before closing this end; otherwise the recorded reason
        // could be the peer leaving instead of the bad log.
        auto ev = events_after("close", 1, link);
        net_close(s);
        EXPECT_EQ(loader_texts(ev, "bad-log", link), strings{c.fault}) << c.name;
        EXPECT_EQ(loader_texts(ev, "close", link), strings{"bad-log"}) << c.name;
        EXPECT_EQ(loader_events(ev, "log", link).size(), c.good_records) << c.name;
    }

    // A batch cut short by the tool itself, then a sound one: the Loader still serves links.
    int s = raw_link();
    ASSERT_GE(s, 0);
    std::string greeting;
    ASSERT_TRUE(peer_read_line(s, greeting));
    // Two records are announced but one is sent, so the close comes where the second header should
    // start.
    ASSERT_TRUE(peer_send(s, "log:2\n" + record("only one")));
    net_close(s);
    ++link;
    auto ev = events_after("close", 1, link);
    EXPECT_EQ(loader_texts(ev, "bad-log", link), strings{"2/2 link ended inside the header"});

    // Exactly the maximum length, the accepted neighbour of the 16367 case above.
    std::string longest(16366, 'L');
    s = raw_link();
    ASSERT_GE(s, 0);
    ASSERT_TRUE(peer_read_line(s, greeting));
    // The three extremes in one batch: an empty text, the longest one, and control characters with
    // a newline, which the transcript must give back unchanged.
    ASSERT_TRUE(peer_send(s, "log:3\n" + record("") + record(longest, 5, 7, 1000001) + record("\x01\x7F\n")));
    ++link;
    auto records = loader_events(events_after("log", 3, link), "log", link);
    net_close(s);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "");
    EXPECT_EQ(records[1].text, longest);
    EXPECT_EQ(records[1].tool, 5);
    EXPECT_EQ(records[1].sec, 7u);
    EXPECT_EQ(records[1].usec, 1000001u);  // the tie-break may push usec past a second
    EXPECT_EQ(records[2].text, "\x01\x7F\n");
    EXPECT_TRUE(sim.child.running());
}

}  // namespace
