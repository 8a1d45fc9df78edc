// The Loader link on the wire: port search, greeting, line framing, replies, log batches.
#include "link_fixture.h"
#include "platform/tcp_table.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// 127.0.0.1 and a port as the TCP table carries them: network byte order in memory.
unsigned htonl_loopback()
{
    // Copying bytes keeps the memory order on any host; read as a number on a little-endian
    // machine this is 0x0100007F.
    const unsigned char b[4] = {127, 0, 0, 1};
    unsigned v;
    std::memcpy(&v, b, 4);
    return v;
}

unsigned port_in_network_order(unsigned port)
{
    // Port 3149 is 0x0C4D, stored as 0C 4D, which a little-endian host reads as 0x4D0C. The upper
    // half of the result is zero, so a table value has to be masked to 16 bits before the
    // comparison.
    const unsigned char b[2] = {(unsigned char)(port >> 8), (unsigned char)port};
    unsigned short v;
    std::memcpy(&v, b, 2);
    return v;
}

// The expected wire form of one log entry: header, text, one zero byte. The length in the header
// does not count that zero.
std::string record(const std::string& text, int tool, unsigned sec, unsigned usec)
{
    unsigned char h[LOADER_RECORD_HEADER];
    loader_record_header(h, (unsigned)text.size(), tool, sec, usec);
    return std::string((const char*)h, sizeof h) + text + std::string(1, '\0');
}

TEST(LogRecord, HeaderBytesAreLittleEndianWithToolIdAndZeroPadding)
{
    std::string r = record("abc", 4, 1, 2);
    // The length 3 is in bytes 2 and 3, the tool id in byte 4 with three zero bytes after it, the
    // seconds from byte 8 and the microseconds from byte 12.
    const unsigned char want[] = {0xFC, 0xA9, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00,
                                  0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a',  'b',  'c',  0x00};
    EXPECT_EQ(r, std::string((const char*)want, sizeof want));
    // Every byte of these numbers differs, so a swapped or dropped byte shows: length 0x1234 must
    // come out as 34 12.
    std::string big = record(std::string(0x1234, 'x'), 1, 0x01020304, 0x0A0B0C0D);
    const unsigned char want_head[] = {0xFC, 0xA9, 0x34, 0x12, 0x01, 0, 0, 0,
                                       0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(big.substr(0, 16), std::string((const char*)want_head, sizeof want_head));
}

TEST_F(LinkTest, OnlyACandidateListeningOnLoopbackIsFound)
{
    // The two peers differ in their minor version, which tells below which of them was opened.
    scripted_peer everywhere(3149, greeting_then("Quibex Loader 1.50\n"), true);
    scripted_peer loopback(25981, greeting_then("Quibex Loader 1.51\n"));
    ASSERT_TRUE(everywhere.listening());
    ASSERT_TRUE(loopback.listening());
    ASSERT_EQ(loader_open(), 1);
    EXPECT_EQ(loader_minor, 51);
    // Not merely rejected after its greeting: the peer that does not listen on loopback alone must
    // not be connected to at all.
    EXPECT_EQ(everywhere.links(), 0);
}

TEST_F(LinkTest, AWrongGreetingMovesOnToTheNextCandidate)
{
    scripted_peer wrong(3149, greeting_then("Some Other Program 1.50\n"));
    scripted_peer right(6837, greeting_then("Quibex Loader 1.52\n"));
    ASSERT_EQ(loader_open(), 1);
    EXPECT_EQ(loader_minor, 52);
    // The peer counts links on its own thread, so the count may come a little after loader_open
    // has returned.
    EXPECT_TRUE(wait_for_links(wrong, 1));
}

TEST_F(LinkTest, NoListenerMeansNoLoaderWithoutAnyMessage)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(loader_open(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(loader_sock, -1);
}

TEST_F(LinkTest, GreetingVersions)
{
    // The minor part is a plain number, not a decimal fraction: "1.5" is minor 5, shown as 1.05
    // and older than 1.42. The two oversized parts are chosen to look valid if cut to 32 bits:
    // 4294967297 would become 1 and 4294967338 would become 42.
    struct {
        const char* greeting;
        int opened;
        const char* text;
        int at_least_1_42;
    } cases[] = {
        {"Quibex Loader 1.48\r\n", 1, "1.48", 1},
        {"Quibex Loader 1.5\n", 1, "1.05", 0},
        {"Quibex Loader 2.0 beta\n", 1, "2.00", 1},
        {"Quibex Loader 1.41\n", 1, "1.41", 0},
        {"Quibex Loader 2\n", 0, nullptr, 0},
        {"quibex Loader 1.50\n", 0, nullptr, 0},
        // Parts beyond the range of int are no version, never a wrapped one.
        {"Quibex Loader 4294967297.42\n", 0, nullptr, 0},
        {"Quibex Loader 1.4294967338\n", 0, nullptr, 0},
        {"Quibex Loader 99999999999999999999999.1\n", 0, nullptr, 0},
        {"Quibex Loader 2147483647.2147483647\n", 1, "2147483647.2147483647", 1},
        {"Quibex Loader -1.50\n", 1, "-1.50", 0},
    };
    for (auto& c : cases) {
        // Closes the previous case's link, so that loader_open has to search and read a greeting
        // again.
        reset();
        scripted_peer peer(3149, greeting_then(c.greeting));
        ASSERT_EQ(loader_open(), c.opened) << c.greeting;
        // Refused greetings have no version to compare; their text is a null pointer.
        if (!c.opened) continue;
        EXPECT_STREQ(loader_version_text(), c.text) << c.greeting;
        EXPECT_EQ(loader_version_at_least(1, 42), c.at_least_1_42) << c.greeting;
    }
}

TEST_F(LinkTest, EachNewLinkStartsWithNothingReceived)
{
    // What the first candidate left behind (the rest of a segment, or a line without end that
    // was being skipped) must not reach the second candidate's greeting.
    const std::string leftovers[] = {"Hello\nxyz", std::string(5000, 'z')};
    // With "xyz" left in the buffer the second greeting would read "xyzQuibex Loader 1.51" and be
    // refused. The 5000 bytes overrun the receive buffer and leave the reader skipping to a line
    // feed, which would swallow that greeting.
    for (const std::string& first : leftovers) {
        reset();
        scripted_peer wrong(3149, greeting_then(first, [](int s) {
            std::string ignored;
            // Keeps the first link open until the other side closes it or 3 s pass, so the
            // greeting is judged by its content and not by a dropped link.
            peer_read_line(s, ignored, 3000);
        }));
        scripted_peer right(25981, greeting_then("Quibex Loader 1.51\n"));
        ASSERT_EQ(loader_open(), 1) << first.substr(0, 12);
        EXPECT_EQ(loader_minor, 51) << first.substr(0, 12);
        EXPECT_EQ(loader_rx_count, 0);
        reset();
    }
}

TEST_F(LinkTest, TheLoaderIsFoundAmongMoreListenersThanTheFirstTableBufferHolds)
{
    // 64 KiB hold 3276 rows; these listeners make the table outgrow it.
    std::vector<int> listeners;
    for (int port = 20000; port < 23500; ++port) {
        int s = net_listen(port, 0);
        // Ports already in use are passed over. Of the 3500 tried more than 3300 must succeed,
        // which is still above the 3276 rows that fit.
        if (s >= 0) listeners.push_back(s);
    }
    ASSERT_GT(listeners.size(), 3300u);
    {
        // Port 6837 lies outside the range taken above, and the inner block ends this peer before
        // the other listeners are closed.
        scripted_peer loader(6837, greeting_then("Quibex Loader 1.53\n"));
        EXPECT_EQ(loader_open(), 1);
        EXPECT_EQ(loader_minor, 53);
        reset();
    }
    for (int s : listeners) net_close(s);
}

TEST(TcpTable, ATableThatDoesNotFitIsReportedWithTheSizeItNeeds)
{
    // This test does not use the link fixture, so it has to start the network layer itself.
    net_startup();
    int listener = net_listen(3149, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(tcp_table_bind(), TCP_TABLE_BOUND);
    unsigned char small[8];
    // The size goes in as the room available and comes back as the room needed. Eight bytes cannot
    // hold the entry count and one row.
    unsigned size = sizeof small;
    ASSERT_EQ(tcp_table_read(small, &size), TCP_TABLE_TOO_SMALL);
    // At least one row is certain, because the listener opened above is in the table.
    ASSERT_GE(size, sizeof(unsigned) + sizeof(tcp_table_row));
    std::vector<unsigned> table(size / sizeof(unsigned) + 64);  // room for rows added meanwhile
    unsigned room = (unsigned)(table.size() * sizeof(unsigned));
    ASSERT_EQ(tcp_table_read(table.data(), &room), TCP_TABLE_READ);
    const tcp_table* t = (const tcp_table*)table.data();
    // The needed size without the leading count, divided by the row size, gives the rows of the
    // first call; the second call may see more.
    EXPECT_GE(t->num_entries, (size - sizeof(unsigned)) / sizeof(tcp_table_row));
    bool found = false;
    for (unsigned r = 0; r < t->num_entries; ++r)
        found = found || (t->rows[r].state == TCP_STATE_LISTEN && t->rows[r].local_addr == htonl_loopback() &&
                          (t->rows[r].local_port & 0xFFFF) == port_in_network_order(3149));
    EXPECT_TRUE(found);
    net_close(listener);
}

// A link whose peer sends chunks of bytes with pauses between them, so they arrive as
// separate segments.
struct FramedLink : LinkTest {
    // Held by the fixture, because the script goes on sending after serve has returned.
    std::unique_ptr<scripted_peer> peer;
    void serve(std::vector<std::string> chunks)
    {
        peer.reset(new scripted_peer(3149, greeting_then("Quibex Loader 1.50\n", [chunks](int s) {
            for (auto& c : chunks) {
                peer_send(s, c);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            // Keeps the link open after the last chunk, so a read that finds no line ends by its
            // time limit and not by a closed link.
            std::string ignored;
            peer_read_line(s, ignored, 3000);
        })));
        ASSERT_EQ(loader_open(), 1);
    }
    std::string line(int size = 1024, int timeout = 2000)
    {
        std::vector<char> buf((size_t)size);
        if (!loader_read_line(loader_sock, buf.data(), size, timeout)) return "<none>";
        return buf.data();
    }
};

TEST_F(FramedLink, LinesAreJoinedAcrossSegmentsAndLoseOneTrailingCarriageReturn)
{
    // Joined, the chunks read "Ok", CR LF, "second", CR CR LF, LF, "last". One CR is removed
    // before each line feed, so the second line keeps its other CR, and the lone LF makes an empty
    // line.
    serve({"O", "k\r", "\nsec", "ond\r\r\n\nlast"});
    EXPECT_EQ(line(), "Ok");
    EXPECT_EQ(line(), "second\r");
    EXPECT_EQ(line(), "");
    EXPECT_EQ(line(1024, 300), "<none>");  // "last" never ends
}

TEST_F(FramedLink, AnOverlongLineIsCutToTheBufferAndTheNextLineIsIntact)
{
    serve({std::string(2000, 'a') + "\nnext\n"});
    // 1023 characters and the closing zero fill the buffer. The other 977 are dropped with the
    // line feed, or they would come back as a line of their own.
    EXPECT_EQ(line(1024), std::string(1023, 'a'));
    EXPECT_EQ(line(1024), "next");
}

TEST_F(FramedLink, ALineLongerThanTheReceiveBufferEndsTheWaitInsteadOfSpinning)
{
    // Never completes inside 4096 bytes: its start is handed out, its rest skipped.
    serve({std::string(3000, 'b'), std::string(3000, 'b') + "\nafter\n"});
    // The caller's 8192 bytes are not the limit here, the receive buffer is: of 6000 characters
    // 4096 are handed out, and the other 1904 are skipped up to the line feed.
    EXPECT_EQ(line(8192), std::string(LOADER_RX_SIZE, 'b'));
    EXPECT_EQ(line(8192), "after");
}

TEST_F(LinkTest, AnOverlongLineWhoseEndIsDrainedDoesNotSwallowTheNextReply)
{
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [](int s) {
        // One hundred bytes more than the receive buffer, with no line feed yet. After the first
        // read the link is therefore in the middle of skipping a line.
        peer_send(s, std::string(LOADER_RX_SIZE + 100, 'b'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer_send(s, "bbb\nstale\n");  // the long line's end, then a stale line: both drained
        std::string cmd;
        if (peer_read_line(s, cmd)) peer_send(s, "Ok\n");
    }));
    ASSERT_EQ(loader_open(), 1);
    char buf[8192];
    ASSERT_EQ(loader_read_line(loader_sock, buf, sizeof buf, 2000), 1);
    EXPECT_EQ(std::string(buf), std::string(LOADER_RX_SIZE, 'b'));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the end has arrived
    // Sending first drains what waits in the socket, including the line feed that ends the
    // skipping. If the drain threw the bytes away without noticing that end, the following "Ok"
    // would be skipped as part of the long line.
    ASSERT_EQ(loader_send("comment: x\n"), 1);
    EXPECT_EQ(loader_read_ok(), 1);
}

TEST_F(LinkTest, AReadEndsAtItsLimitWhateverArrivesMeanwhile)
{
    // Both endless cases show that the limit covers the whole call: bytes every 50 ms would keep
    // renewing a limit counted from the last byte. In the flood the first full buffer is handed
    // out as a cut line, and the next read skips until its time is over.
    struct {
        const char* name;
        std::string chunk;
        int gap_ms;
        int lines;  // complete (or cut) lines handed out before the read gives up
    } cases[] = {
        {"a line that trickles without end", "x", 50, 0},
        {"a flood without a line feed", std::string(4096, 'x'), 5, 1},
        {"a reply split byte by byte", "", 0, 1},
    };
    for (auto& c : cases) {
        reset();
        std::string chunk = c.chunk;
        int gap = c.gap_ms;
        scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [chunk, gap](int s) {
            if (chunk.empty()) {
                for (char b : std::string("Ok\n")) {
                    // Three bytes at 150 ms take about 450 ms, within the 1000 ms of one read.
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    peer_send(s, std::string(1, b));
                }
                std::string ignored;
                peer_read_line(s, ignored, 3000);
                return;
            }
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < end && peer_send(s, chunk))
                std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }));
        ASSERT_EQ(loader_open(), 1) << c.name;
        auto start = std::chrono::steady_clock::now();
        char buf[1024];
        int lines = 0;
        while (lines < 3 && loader_read_line(loader_sock, buf, sizeof buf, 1000)) ++lines;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(lines, c.lines) << c.name;
        // The slowest expected course is the split reply: about 450 ms for "Ok" and then a full
        // 1000 ms without a line, together some 1450 ms.
        EXPECT_LT(took.count(), 2500) << c.name;
        reset();  // closes the link, which ends the peer's sending
    }
}

TEST_F(LinkTest, BytesAlreadyWaitingAreReadEvenWithoutTimeToWait)
{
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [](int s) {
        // The pause keeps "Ok" out of the segment that carries the greeting; otherwise it would
        // already be in the link's buffer and the socket would not be tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer_send(s, "Ok\n");  // after the greeting's read: it waits in the socket
        std::string ignored;
        peer_read_line(s, ignored, 3000);
    }));
    ASSERT_EQ(loader_open(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buf[64];
    // A limit of 0 still has to look at the socket once before giving up.
    EXPECT_EQ(loader_read_line(loader_sock, buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "Ok");
    reset();  // ends the peer's wait
}

TEST_F(FramedLink, LinesAlreadyReceivedSurviveTheDrainBeforeTheNextCommand)
{
    serve({"Ok\nOk\n"});
    // Both lines arrive in one segment; the first read moves both into the buffer.
    ASSERT_EQ(loader_read_ok(), 1);
    // The drain before a command discards what is still in the socket, but not lines that are
    // already in the link's buffer. The second "Ok" is such a line and answers the next read,
    // although the peer sends nothing more.
    ASSERT_EQ(loader_send("comment: x\n"), 1);
    EXPECT_EQ(loader_read_ok(), 1);
}

TEST_F(LinkTest, TheReplyTimeOverrideCountsForOneReadOnly)
{
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [](int s) {
        std::string cmd;
        peer_read_line(s, cmd);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        peer_send(s, "Ok\n");
    }));
    ASSERT_EQ(loader_open(), 1);
    ASSERT_EQ(loader_send("auto:on\n"), 1);
    // 100 ms is shorter than the peer's 600 ms, so the first read fails. That read uses up the
    // override, and the second one waits long enough for the same reply.
    loader_set_ok_timeout(100);
    EXPECT_EQ(loader_read_ok(), 0);  // the reply is 600 ms away
    EXPECT_EQ(loader_read_ok(), 1);  // back to the ordinary wait
}

TEST_F(LinkTest, ReplyOtherThanOkIsAFailureAndADownLinkToo)
{
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [](int s) {
        // The comparison is exact: neither the lower-case "ok" nor "Ok" followed by a blank is
        // accepted.
        peer_send(s, "ok\nOk \n");
        std::string cmd;
        peer_read_line(s, cmd);
    }));
    ASSERT_EQ(loader_open(), 1);
    EXPECT_EQ(loader_read_ok(), 0);
    EXPECT_EQ(loader_read_ok(), 0);
    net_close(loader_sock);
    // A socket of -1 marks the link as down; sending and reading must then return 0.
    loader_sock = -1;
    EXPECT_EQ(loader_send("status\n"), 0);
    EXPECT_EQ(loader_read_ok(), 0);
}

TEST_F(LinkTest, UploadSendsTheCountLineAndOneRecordPerEntryThenEmptiesTheLog)
{
    // Declared before the peer, whose thread writes into it, so it outlives that thread. The text
    // is not read until the thread has been joined.
    std::string received;
    auto peer = std::make_unique<scripted_peer>(3149, greeting_then("Quibex Loader 1.50\n", [&received](int s) {
        received = peer_read_all(s, 1000);
    }));
    // The tool id is shared state that goes into the header of every record.
    tool_id = 4;
    log_store("abc", 3);
    log_store("de\n", 3);
    log_store("", 0);
    // Copied before the upload empties the log, because the expected records need the time stamps
    // that were stored.
    std::vector<log_entry> sent(log_entries, log_entries + 3);
    // No loader_open comes before this: with entries waiting, the upload opens the link itself.
    loader_upload_log();
    EXPECT_EQ(log_count, 0);
    EXPECT_EQ(log_cursor, log_arena);
    // The log is empty by now, so this just closes the link. A second count line would show up in
    // the comparison below.
    loader_upload_log_and_close();
    peer.reset();  // joins: the script has read everything
    std::string want = "log:3\n" + record("abc", 4, sent[0].sec, sent[0].usec) +
                       record("de\n", 4, sent[1].sec, sent[1].usec) +
                       record("", 4, sent[2].sec, sent[2].usec);
    EXPECT_EQ(received, want);
}

TEST_F(LinkTest, AnEmptyLogMakesNoConnection)
{
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n"));
    loader_upload_log();
    EXPECT_EQ(loader_sock, -1);
    // The log is checked before the search for a Loader, so not even a peer that is ready to greet
    // sees a link.
    EXPECT_EQ(peer.links(), 0);
}

TEST_F(LinkTest, AfterADroppedLinkTheNextUploadSendsEveryEntryAgain)
{
    std::vector<std::string> batches;
    // The peer's thread adds to the batches while the test polls them, so both sides take this
    // lock.
    std::mutex m;
    int link = 0;
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [&](int s) {
        if (link++ == 0) return;  // the first link is closed right after the greeting
        std::string all = peer_read_all(s, 1000);
        std::lock_guard<std::mutex> g(m);
        batches.push_back(all);
    }));
    ASSERT_EQ(loader_open(), 1);
    ASSERT_TRUE(wait_for_links(peer, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the peer has closed
    log_store("first\n", 6);
    log_store("second\n", 7);
    testing::internal::CaptureStdout();
    loader_upload_log();
    std::string out = testing::internal::GetCapturedStdout();
    // 16 is the size of a record header. The count line of 6 bytes before it still goes out,
    // because TCP accepts a first send after the other side has closed; the reset that comes back
    // makes the next send fail.
    EXPECT_EQ(out, "send 16 but r=-1\n");
    EXPECT_EQ(loader_sock, -1);
    // Entries leave the log only after a complete upload. A part that went out on the broken link
    // does not count, so the retry announces both entries again.
    ASSERT_EQ(log_count, 2);
    loader_upload_log_and_close();
    EXPECT_EQ(log_count, 0);
    // The script reads until the link ends or its time is over, so the batch can appear after the
    // upload has returned.
    ASSERT_TRUE(wait_until_true([&] {
        std::lock_guard<std::mutex> g(m);
        return batches.size() == 1;
    }));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(batches[0].substr(0, 6), "log:2\n");
    // The zero byte belongs to the search text and proves that the record is closed right after
    // its line feed.
    EXPECT_NE(batches[0].find(std::string("first\n") + '\0'), std::string::npos);
    EXPECT_NE(batches[0].find(std::string("second\n") + '\0'), std::string::npos);
}

TEST_F(LinkTest, AnUploadToALoaderThatNeverReadsEndsAndKeepsTheLog)
{
    std::atomic<bool> done{false};
    scripted_peer peer(3149, greeting_then("Quibex Loader 1.50\n", [&done](int) {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // reads nothing
    }));
    ASSERT_EQ(loader_open(), 1);
    // A full log is far more than the link's buffers hold.
    std::string text(LOG_ARENA_SIZE / LOG_MAX_ENTRIES - 8, 'x');
    // Stops short of both limits, the number of entries and the arena with its reserve, so the log
    // is nearly full without a store ever meeting a full one.
    while (log_count < LOG_MAX_ENTRIES && log_cursor + text.size() + LOG_MIN_FREE < log_arena + LOG_ARENA_SIZE)
        log_store(text.c_str(), text.size());
    int stored = log_count;
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    loader_upload_log();
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    // Lets the peer's thread leave its loop; the peer joins that thread when it is destroyed and
    // would otherwise wait without end.
    done = true;
    // It ends: one send's limit on Linux, about 25 s under Wine, whose send timeouts are loose.
    EXPECT_LT(took, std::chrono::milliseconds(LOADER_SEND_LIMIT_MS * 12)) << out;
    // How many bytes were accepted before the send stalled depends on the system's buffers, so
    // just the start of the message is compared.
    EXPECT_EQ(out.rfind("send ", 0), 0u) << out;
    EXPECT_EQ(loader_sock, -1);
    // A failed upload must leave the number of entries as it was, so that a later one can send
    // them.
    EXPECT_EQ(log_count, stored);
}

TEST_F(LinkTest, OrderlyDisconnectUploadsDisconnectLastAndClosesOnlyAnOpenLink)
{
    loader_close();
    EXPECT_EQ(log_count, 0);  // nothing logged with the link down
    std::string received;
    auto peer = std::make_unique<scripted_peer>(3149, greeting_then("Quibex Loader 1.50\n", [&received](int s) {
        received = peer_read_all(s, 2000);
    }));
    ASSERT_EQ(loader_open(), 1);
    log_store("work\n", 5);
    // Closing an open link first logs "Disconnect" and then uploads, so "work" and "Disconnect"
    // make the count line "log:2".
    loader_close();
    EXPECT_EQ(loader_sock, -1);
    EXPECT_EQ(log_count, 0);
    peer.reset();
    ASSERT_GE(received.size(), 6u);
    EXPECT_EQ(received.substr(0, 6), "log:2\n");
    std::string tail = std::string("Disconnect") + '\0';
    // Compared at the end of the bytes, because the records before it contain time stamps that
    // vary.
    EXPECT_EQ(received.substr(received.size() - tail.size()), tail);
}

TEST(KeyValueParsers, SeparatorNumbersAndPrefixes)
{
    int i = -7;
    unsigned u = 7;
    char text[1024];
    EXPECT_EQ(kv_parse_int("state:3", "state", &i), 1);
    EXPECT_EQ(i, 3);
    // Blanks between the separator and the number are allowed. A key without a separator or
    // without a number is a failed line.
    EXPECT_EQ(kv_parse_int("state= -12", "state", &i), 1);
    EXPECT_EQ(i, -12);
    EXPECT_EQ(kv_parse_int("state", "state", &i), 0);
    EXPECT_EQ(kv_parse_int("state:", "state", &i), 0);
    // The key must be followed directly by a separator, so "online" does not match "online_count".
    EXPECT_EQ(kv_parse_int("online_count:3", "online", &i), 0);
    EXPECT_EQ(kv_parse_uint("online_count:3", "online_count", &u), 1);
    EXPECT_EQ(u, 3u);
    // A blank alone serves as separator too, and the value lies above the range of int, so it
    // shows that the unsigned parser does not go through int.
    EXPECT_EQ(kv_parse_uint("offline_count 4000000000", "offline_count", &u), 1);
    EXPECT_EQ(u, 4000000000u);
    // Out of the type's range: a failed line, never a wrapped or clamped value.
    struct {
        // Each range is tested at its last valid value and one step beyond. For the unsigned
        // parser "-0" is a valid zero, while "-1" fails and does not become 4294967295.
        const char* line;
        int parsed;
        long long value;
    } numbers[] = {
        {"state:2147483647", 1, 2147483647LL},   {"state:-2147483648", 1, -2147483648LL},
        {"state:2147483648", 0, 0},              {"state:-2147483649", 0, 0},
        {"state:99999999999999999999999", 0, 0}, {"online_count:4294967295", 1, 4294967295LL},
        {"online_count:4294967296", 0, 0},       {"online_count:-1", 0, 0},
        {"online_count:-0", 1, 0},
    };
    for (auto& n : numbers) {
        // The key at the start of the line selects the parser.
        if (std::strncmp(n.line, "state", 5) == 0) {
            int v = 7;
            EXPECT_EQ(kv_parse_int(n.line, "state", &v), n.parsed) << n.line;
            // On a failed line the test makes no claim about the output variable.
            if (n.parsed) {
                EXPECT_EQ(v, n.value) << n.line;
            }
        } else {
            unsigned v = 7;
            EXPECT_EQ(kv_parse_uint(n.line, "online_count", &v), n.parsed) << n.line;
            if (n.parsed) {
                EXPECT_EQ(v, (unsigned)n.value) << n.line;
            }
        }
    }
    // Far more digits than any integer type holds: the length must not bring an overflowing sum
    // back into range.
    std::string digits = "state:" + std::string(5000, '9');
    EXPECT_EQ(kv_parse_int(digits.c_str(), "state", &i), 0);
    // Unlike the number parsers, this one is given the key with its colon. Nothing after the colon
    // is a valid empty text.
    EXPECT_EQ(kv_parse_text("dir:", "dir:", text), 1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(kv_parse_text("file:sketch.hex", "dir:", text), 0);
    std::string long_dir = "dir:" + std::string(1500, 'd');
    // A text that is too long is cut, not refused: 1023 of the 1500 characters and the closing
    // zero fill the 1024 bytes that the caller must provide.
    EXPECT_EQ(kv_parse_text(long_dir.c_str(), "dir:", text), 1);
    EXPECT_EQ(std::string(text), std::string(1023, 'd'));
}

}  // namespace
