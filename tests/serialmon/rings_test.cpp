// The rings of the console relay, the emulated-serial input path into rx_ring, and the texts
// the monitor works out from its command line and port names.
#include "serialcore/rings.h"
#include "serialmon/serialmon.h"

#include "platform/thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct SmallRing : testing::Test {
    unsigned char bytes[8];
    byte_ring ring{};
    void SetUp() override { ring_setup(&ring, bytes, sizeof bytes); }

    int put(const std::string& s)
    {
        unsigned char* span;
        int room = ring_writable(&ring, &span);
        int n = (int)s.size() < room ? (int)s.size() : room;
        std::memcpy(span, s.data(), (size_t)n);
        ring_commit(&ring, n);
        return n;
    }
    std::string take(int most = 1 << 30)
    {
        unsigned char* span;
        int n = ring_readable(&ring, &span);
        if (n > most) n = most;
        if (n <= 0) return std::string();
        std::string s((const char*)span, (size_t)n);
        ring_consume(&ring, n);
        return s;
    }
};

TEST_F(SmallRing, EmptyFullAndWrapAroundInTwoSpans)
{
    unsigned char* span;
    EXPECT_EQ(ring_readable(&ring, &span), 0);
    // One position stays free: 7 of 8.
    EXPECT_EQ(put("abcdefgh"), 7);
    EXPECT_EQ(ring_writable(&ring, &span), 0);
    EXPECT_EQ(ring_free(&ring), 0);
    EXPECT_EQ(take(5), "abcde");
    // w = 7 = N - 1: the free span starts at 0 and ends before r.
    EXPECT_EQ(ring_writable(&ring, &span), 5);
    EXPECT_EQ(span, bytes);
    EXPECT_EQ(put("12345"), 5);
    EXPECT_EQ(ring_writable(&ring, &span), 0);
    // The waiting bytes lie in two spans: up to the end, then from the start.
    EXPECT_EQ(take(1), "f");
    EXPECT_EQ(ring_free(&ring), 1);
    EXPECT_EQ(take(), "g");
    EXPECT_EQ(ring_free(&ring), 2);
    EXPECT_EQ(take(), "12345");
    EXPECT_EQ(ring_free(&ring), 7);
    EXPECT_EQ(ring_readable(&ring, &span), 0);
}

TEST(Rings, TheFullSizeRingsAtTheirEdges)
{
    ASSERT_TRUE(rings_init());
    unsigned char* span;
    // w = N - 1, r = 10: writable from 0, 10 bytes.
    rx_ring.w = RX_RING_SIZE - 1;
    rx_ring.r = 10;
    EXPECT_EQ(rx_ring_writable(&span), 10);
    EXPECT_EQ(span, rx_ring.data);
    // r = N - 1, w = 4: readable from 0, 5 bytes.
    rx_ring.r = RX_RING_SIZE - 1;
    rx_ring.w = 4;
    EXPECT_EQ(rx_ring_readable(&span), 5);
    EXPECT_EQ(span, rx_ring.data);
    // 262,143 bytes waiting in tx_ring leave no room.
    tx_ring.r = 0;
    tx_ring.w = TX_RING_SIZE - 1;
    EXPECT_EQ(tx_ring_readable(&span), TX_RING_SIZE - 1);
    EXPECT_EQ(tx_ring_writable(&span), 0);
    tx_ring.r = 5;
    tx_ring.w = 4;
    EXPECT_EQ(tx_ring_writable(&span), 0);
}

TEST(Rings, CommitSignalsTheDataEventAndConsumeTheSpaceEvent)
{
    ASSERT_TRUE(rings_init());
    unsigned char* span;
    EXPECT_NE(event_wait(rx_ring.data_event, 0), 0);
    rx_ring_writable(&span);
    rx_ring_commit(3);
    EXPECT_EQ(event_wait(rx_ring.data_event, 0), 0);
    EXPECT_NE(event_wait(rx_ring.data_event, 0), 0) << "not auto-reset";
    EXPECT_NE(event_wait(rx_ring.space_event, 0), 0);
    rx_ring_consume(3);
    EXPECT_EQ(event_wait(rx_ring.space_event, 0), 0);
}

// One producer thread and one consumer thread through a ring far smaller than the data: every
// byte arrives, in order, whatever the interleaving. Each side sleeps on the other's event.
struct relay_run {
    byte_ring ring{};
    unsigned char storage[61];
    std::vector<unsigned char> sent, got;
};

void produce(void* arg)
{
    relay_run* run = (relay_run*)arg;
    size_t at = 0;
    while (at < run->sent.size()) {
        unsigned char* span;
        int room = ring_writable(&run->ring, &span);
        if (room == 0) {
            event_wait(run->ring.space_event, 100);
            continue;
        }
        int n = (int)std::min<size_t>((size_t)room, std::min<size_t>(run->sent.size() - at, 1 + at % 17));
        std::memcpy(span, run->sent.data() + at, (size_t)n);
        ring_commit(&run->ring, n);
        at += (size_t)n;
    }
}

TEST(Rings, ConcurrentProducerAndConsumerLoseAndReorderNothing)
{
    relay_run run;
    ring_setup(&run.ring, run.storage, sizeof run.storage);
    run.ring.data_event = event_create(0, 0);
    run.ring.space_event = event_create(0, 0);
    for (int i = 0; i < 400000; ++i) run.sent.push_back((unsigned char)(i * 7 + i / 251));
    platform_thread* producer = thread_start(produce, &run);
    ASSERT_NE(producer, nullptr);
    while (run.got.size() < run.sent.size()) {
        unsigned char* span;
        int n = ring_readable(&run.ring, &span);
        if (n == 0) {
            event_wait(run.ring.data_event, 100);
            continue;
        }
        if (n > 13) n = 13;
        run.got.insert(run.got.end(), span, span + n);
        ring_consume(&run.ring, n);
    }
    EXPECT_TRUE(thread_join(producer));
    EXPECT_TRUE(run.got == run.sent);
    event_close(run.ring.data_event);
    event_close(run.ring.space_event);
}

TEST(RxRingPut, KeepsTheNonZeroBytesOfAReportAndDropsWhatDoesNotFit)
{
    ASSERT_TRUE(rings_init());
    unsigned char report[HID_RX_REPORT_SIZE] = {0, 0x41, 0x42};
    EXPECT_EQ(rx_ring_put(report, sizeof report), 2);
    unsigned char* span;
    ASSERT_EQ(rx_ring_readable(&span), 2);
    EXPECT_EQ(std::string((char*)span, 2), "AB");

    // 10 bytes free up to the end of the array and 5 at its start: 15 of 20 stored.
    rx_ring.w = RX_RING_SIZE - 11;
    rx_ring.r = 5;
    unsigned char twenty[20];
    for (int i = 0; i < 20; ++i) twenty[i] = (unsigned char)('a' + i);
    EXPECT_EQ(rx_ring_put(twenty, 20), 15);
    EXPECT_EQ(rx_ring.w, 4u);
    EXPECT_EQ(std::string((char*)rx_ring.data + RX_RING_SIZE - 10, 10), "abcdefghij");
    EXPECT_EQ(std::string((char*)rx_ring.data, 5), "klmno");
    // A full ring takes nothing; a report of zeros adds nothing.
    EXPECT_EQ(rx_ring_put(twenty, 20), 0);
    unsigned char zeros[8] = {};
    EXPECT_EQ(strip_nul_bytes(zeros, 8), 0);
}

TEST(CommandLine, WordsAsTheMonitorSplitsThem)
{
    struct row {
        const char* text;
        std::vector<std::string> words;
    } rows[] = {
        {"quibex_serialmon usb:0/140000/0/1", {"quibex_serialmon", "usb:0/140000/0/1"}},
        {"  a\t-v \n b  ", {"a", "-v", "b"}},
        {"\"C:\\Program Files\\q.exe\" \"usb:0/1 2\" x", {"C:\\Program Files\\q.exe", "usb:0/1 2", "x"}},
        // A closing quote cuts what follows it directly; a quote inside a word is kept.
        {"p \"ab\"cd e", {"p", "ab", "e"}},
        {"p ab\"c\" d", {"p", "ab\"c\"", "d"}},
        {"p \"\" q", {"p", "q"}},
        {"p \"open to the end", {"p", "open to the end"}},
        {"", {}},
    };
    for (const row& r : rows) {
        std::vector<char> buf(r.text, r.text + std::strlen(r.text) + 1);
        char* words[CMDLINE_WORDS];
        int n = split_command_line(buf.data(), words, CMDLINE_WORDS);
        std::vector<std::string> got(words, words + n);
        EXPECT_EQ(got, r.words) << r.text;
    }
    std::string many;
    for (int i = 0; i < 150; ++i) many += "w ";
    char* words[CMDLINE_WORDS];
    EXPECT_EQ(split_command_line(&many[0], words, CMDLINE_WORDS), CMDLINE_WORDS);
}

TEST(PortNames, ShortNamesForTheStatusLines)
{
    EXPECT_EQ(short_port_name(nullptr), nullptr);
    EXPECT_STREQ(short_port_name("\\\\.\\COM12"), "COM12");
    EXPECT_STREQ(short_port_name("COM3"), "COM3");
    EXPECT_STREQ(short_port_name("\\\\?\\hid#vid_16c0&pid_0486&mi_01#7&1a2b"), "hid#vid_16c0&pid_0486...");
    EXPECT_STREQ(short_port_name("\\\\.\\\\\\?\\123456789012345678901"), "123456789012345678901");
}

}  // namespace
