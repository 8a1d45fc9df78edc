// quibex_ports without devices: options, entries by location, the purge with chosen times,
// the two JSON forms and list mode.
#include "platform/clock.h"
#include "platform/event.h"
#include "ports/json_docs.h"
#include "ports/ports.h"
#include "runtime/run_log.h"
#include "tests/support/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// With one tick to a millisecond, times passed to the port calls read directly as milliseconds: a
// removal at 0 purged at 1601 is logged as age=1.601 sec.
const int64_t TICKS_PER_SECOND = 1000;  // chosen times in milliseconds

struct PortsTest : testing::Test {
    // The port list, the options, the log and the clock scale are globals that outlive a test, so
    // they are put back here; a test wanting another form or clock changes them after this.
    void SetUp() override
    {
        ports_reset();
        json_dialect = 1;
        log_verbose = 0;
        seconds_per_tick = 1.0 / (double)TICKS_PER_SECOND;
        log_clear_locked();
    }
    void TearDown() override { ports_reset(); }

    // The vendor id is fixed at 0x16C0. With ver and code both 0 the model is unknown, and a
    // serial of 0 means no serial number.
    static port_device board(const char* loc, const char* port, unsigned pid, unsigned ver,
                             int code, uint32_t serial)
    {
        return port_device{loc, port, 0x16C0, pid, ver, code, serial};
    }
    // A parse failure is reported without ending the test and the vector is returned as it stands,
    // so callers assert its size before they index it.
    static std::vector<json_value> parse(const std::string& out)
    {
        std::vector<json_value> docs;
        std::string error;
        EXPECT_TRUE(json_parse_stream(out, &docs, &error)) << error << "\n" << out;
        return docs;
    }
    // Matches a part of an entry's text; a pattern ending in a line feed also pins the end of the
    // line.
    static bool logged(const char* text)
    {
        for (int i = 0; i < log_count; ++i)
            if (std::strstr(log_entries[i].text, text)) return true;
        return false;
    }
    static int entries()
    {
        int n = 0;
        for (port_entry* e = port_list; e; e = e->next) ++n;
        return n;
    }
};

TEST_F(PortsTest, OptionsAreFoundAnywhereAndListModeWins)
{
    // List mode forces the dialect to 0, so -J2 beside -L yields 0 rather than 2. The options are
    // searched as plain substrings: x-v-L turns on both verbose and list mode.
    struct {
        const char* line;
        int list, dialect, verbose;
        const char* out;
    } cases[] = {
        {nullptr, 0, 1, 0, ""},
        {"C:\\tools\\quibex_ports.exe", 0, 1, 0, ""},
        {"quibex_ports.exe -J2", 0, 2, 0, ""},
        {"quibex_ports.exe -J2 -L", 1, 0, 0, ""},
        {"quibex_ports.exe -v", 0, 1, 1, "quibex_ports, verbose mode\n"},
        {"quibex_ports.exe x-v-L", 1, 0, 1, "quibex_ports, verbose mode\n"},
        {"C:\\my-Lab\\quibex_ports.exe -J2", 1, 0, 0, ""},  // the tool's own path counts
        {"quibex_ports.exe -l -V -j2", 0, 1, 0, ""},        // case-sensitive
    };
    for (const auto& c : cases) {
        // Reading options leaves these globals changed (list mode leaves dialect 0), so the
        // defaults are restored for each row.
        json_dialect = 1;
        log_verbose = 0;
        CaptureStdout();
        int list = ports_read_options(c.line);
        // Streaming a null char pointer is undefined, hence the substitute text for the row
        // without a command line.
        EXPECT_EQ(GetCapturedStdout(), c.out) << (c.line ? c.line : "(none)");
        EXPECT_EQ(list, c.list) << (c.line ? c.line : "(none)");
        EXPECT_EQ(json_dialect, c.dialect) << (c.line ? c.line : "(none)");
        EXPECT_EQ(log_verbose, c.verbose) << (c.line ? c.line : "(none)");
    }
}

TEST_F(PortsTest, FlatFormDocumentsAreExact)
{
    CaptureStdout();
    port_add(board("usb:0/140000/0/3", "COM7", 0x0483, 0x0279, 36, 1234567), 0);
    // The removal at 10 prints nothing; the gone document comes from the purge at 1700, when the
    // absence is 1.69 s, beyond the 1.6 s grace.
    port_remove("usb:0/140000/0/3", 10);
    purge_offline_ports(1700);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out,
              "{\n"
              "  \"address\": \"usb:0/140000/0/3\",\n"
              "  \"online\": true,\n"
              "  \"label\": \"COM7 (Quibex Spruce) Serial\",\n"
              "  \"vid\": \"16C0\",\n"
              "  \"pid\": \"0483\",\n"
              "  \"iserial\": \"1234567\",\n"
              "  \"boardName\": \"Quibex Spruce\",\n"
              "  \"protocol\": \"Quibex\"\n"
              "}\n"
              "{\n"
              "  \"address\": \"usb:0/140000/0/3\",\n"
              "  \"online\": false\n"
              "}\n");
    auto docs = parse(out);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].get("online")->kind, json_value::bool_v);
    EXPECT_FALSE(docs[1].get("online")->boolean);
}

TEST_F(PortsTest, EventFormDocumentsAreExact)
{
    json_dialect = 2;
    CaptureStdout();
    // 0x1F2E is expected as decimal 7982, and the device path loses its prefix and tail to become
    // a 21-character name.
    port_add(board("usb:0/140000/0/2", "\\\\?\\hid#vid_16c0&pid_0478#7&1a2b3c4d&0&0000#{4d1e55b2}",
                   0x0478, 0x0279, 36, 0x1F2E),
             0);
    port_remove("usb:0/140000/0/2", 0);
    purge_offline_ports(1601);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out,
              "{\n"
              "  \"eventType\": \"add\",\n"
              "  \"port\": {\n"
              "    \"address\": \"usb:0/140000/0/2\",\n"
              "    \"protocol\": \"Quibex\",\n"
              "    \"protocolLabel\": \"Quibex Ports\",\n"
              "    \"boardName\": \"Quibex Spruce\",\n"
              "    \"label\": \"hid#vid_16c0&pid_0478 Bootloader\",\n"
              "    \"identificationPrefs\": {\n"
              "    },\n"
              "    \"prefs\": {\n"
              "      \"vendorId\": \"16C0\",\n"
              "      \"productId\": \"0478\",\n"
              "      \"serialNumber\": \"7982\"\n"
              "    },\n"
              "    \"online\": \"true\"\n"
              "  }\n"
              "}\n"
              "{\n"
              "  \"eventType\": \"remove\",\n"
              "  \"port\": {\n"
              "    \"address\": \"usb:0/140000/0/2\",\n"
              "    \"online\": \"false\"\n"
              "  }\n"
              "}\n");
    auto docs = parse(out);
    ASSERT_EQ(docs.size(), 2u);
    // In this form online is a string, where the flat form has a JSON boolean.
    EXPECT_EQ(docs[0].str({"port", "online"}), "true");
    EXPECT_EQ(docs[1].str({"port", "online"}), "false");
    EXPECT_EQ(port_list, nullptr);
}

TEST_F(PortsTest, AwkwardTextsAreEscapedAndReadBackUnchanged)
{
    // A location-information fallback and a port text the Part would have printed raw.
    const char* loc = "Port_#0002.Hub_\"#0004\"\\x\ty\x01";
    const char* port = "C\"O\\M\n9";
    EXPECT_EQ(json_escape(loc), "Port_#0002.Hub_\\\"#0004\\\"\\\\x\\ty\\u0001");
    // 0x7F and 0xE9 pass through as they are; the quote, backslash, tab and 0x01 above are
    // escaped.
    EXPECT_EQ(json_escape("usb:0/140000/0/3 (Quibex) Serial\x7F\xE9"),
              "usb:0/140000/0/3 (Quibex) Serial\x7F\xE9");
    for (int dialect : {1, 2}) {
        ports_reset();
        json_dialect = dialect;
        CaptureStdout();
        port_add(board(loc, port, 0x0483, 0, 0, 0), 0);
        port_remove(loc, 0);
        purge_offline_ports(2000);
        auto docs = parse(GetCapturedStdout());
        ASSERT_EQ(docs.size(), 2u);
        // The flat label carries (Quibex); the event form's label leaves it out, and its fields
        // are nested under port.
        if (dialect == 1) {
            EXPECT_EQ(docs[0].str({"address"}), loc);
            EXPECT_EQ(docs[0].str({"label"}), std::string(port) + " (Quibex) Serial");
            EXPECT_EQ(docs[1].str({"address"}), loc);
        } else {
            EXPECT_EQ(docs[0].str({"port", "address"}), loc);
            EXPECT_EQ(docs[0].str({"port", "label"}), std::string(port) + " Serial");
            EXPECT_EQ(docs[1].str({"port", "address"}), loc);
        }
    }
}

TEST_F(PortsTest, DisplayNameDropsTheDevicePrefixAndKeeps21Characters)
{
    // Dropping the four-character prefix first and cutting at 21 afterwards ends this name just
    // before &mi_01.
    EXPECT_EQ(port_display_name("\\\\?\\hid#vid_16c0&pid_0486&mi_01#8&2a"), "hid#vid_16c0&pid_0486");
    EXPECT_EQ(port_display_name("COM7"), "COM7");
    EXPECT_EQ(port_display_name("[no_device]"), "[no_device]");
    EXPECT_EQ(port_display_name("\\\\.\\COM7"), "\\\\.\\COM7");
    EXPECT_EQ(port_display_name("0123456789abcdefghijklmn"), "0123456789abcdefghijk");
}

TEST_F(PortsTest, AnnouncementsKeepOneEntryPerLocationInCreationOrder)
{
    // Dialect 0 silences the documents, so the capture holds just what ports_print_list() writes.
    json_dialect = 0;
    CaptureStdout();
    port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0x0276, 31, 111), 0);
    port_add(board("usb:0/1/0/2", "[no_device]", 0x0483, 0, 0, 222), 0);
    // The same socket again: the board code learned once stays, the first serial stays.
    port_add(board("usb:0/1/0/1", "\\\\?\\hid#vid_16c0&pid_0478#x", 0x0478, 0, 0, 999), 5);
    // A placeholder port name is replaced once the same location is announced with a real one.
    port_add(board("usb:0/1/0/2", "COM4", 0x0483, 0, 0, 222), 6);
    ports_print_list();
    EXPECT_EQ(GetCapturedStdout(),
              "usb:0/1/0/1 hid#vid_16c0&pid_0478 (Quibex Larch) Bootloader\n"
              "usb:0/1/0/2 COM4 (Quibex) Serial\n");
    ASSERT_EQ(entries(), 2);
    EXPECT_EQ(port_list->serial_number, 111u);
    EXPECT_EQ(port_list->changed_at, 5);
    EXPECT_EQ(port_list->next->prev, port_list);
    EXPECT_TRUE(logged("usb_add: usb:0/1/0/2  COM4 (Quibex) Serial\n"));
}

TEST_F(PortsTest, GoneIsReportedOnceJustAfterTheGrace)
{
    CaptureStdout();
    port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0, 0, 0), 0);
    // This first capture takes the online document out of the way; the second then holds the gone
    // document alone.
    std::string added = GetCapturedStdout();
    CaptureStdout();
    port_remove("usb:0/1/0/1", 1000);
    EXPECT_EQ(purge_pending, 1);
    purge_offline_ports(1000 + 1600);  // exactly the grace: still waiting
    EXPECT_EQ(purge_pending, 1);
    EXPECT_EQ(entries(), 1);
    purge_offline_ports(1000 + 1601);
    EXPECT_EQ(purge_pending, 0);
    EXPECT_EQ(entries(), 0);
    purge_offline_ports(1000 + 1700);
    EXPECT_EQ(GetCapturedStdout(), "{\n  \"address\": \"usb:0/1/0/1\",\n  \"online\": false\n}\n");
    EXPECT_TRUE(logged("purge, name=COM3 (Quibex) Serial, loc=usb:0/1/0/1, age=1.601 sec\n"));
    EXPECT_TRUE(logged("usb_remove: usb:0/1/0/1\n"));
}

TEST_F(PortsTest, ABoardBackWithinTheGraceIsNeverReportedGone)
{
    CaptureStdout();
    port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0, 0, 5), 0);
    port_remove("usb:0/1/0/1", 100);
    purge_offline_ports(900);
    // Back 1.1 s after the removal at 100. Had the return not cancelled the absence, the pass at
    // 1800 would find it 1.7 s old and purge it.
    port_add(board("usb:0/1/0/1", "\\\\?\\hid#vid_16c0&pid_0478#1", 0x0478, 0, 35, 5), 1200);
    purge_offline_ports(1800);  // still pending from before; nothing offline now
    EXPECT_EQ(purge_pending, 0);
    purge_offline_ports(5000);
    auto docs = parse(GetCapturedStdout());
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[1].str({"label"}), "hid#vid_16c0&pid_0478 (Quibex Rowan) Bootloader");
    EXPECT_EQ(docs[1].get("online")->boolean, true);
}

TEST_F(PortsTest, AMovedBoardIsPurgedQuicklyUnlessItHasNoSerialNumber)
{
    // Removed at 0, the board shows up at socket 4 at 300. With serial 4242 the pass at 400 finds
    // the same number online and drops the old entry at age 0.400. Serial 0 identifies no board,
    // so two zeros must not match and the old entry stays until 1601.
    for (uint32_t serial : {4242u, 0u}) {
        ports_reset();
        log_clear_locked();
        CaptureStdout();
        port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0, 0, serial), 0);
        port_remove("usb:0/1/0/1", 0);
        purge_offline_ports(100);
        port_add(board("usb:0/1/0/4", "COM3", 0x0483, 0, 0, serial), 300);
        purge_offline_ports(400);
        int after_quick_pass = entries();
        // For serial 4242 the old entry has already gone, so this pass adds no document; the count
        // is 3 for both serials.
        purge_offline_ports(1601);
        auto docs = parse(GetCapturedStdout());
        ASSERT_EQ(docs.size(), 3u) << serial;
        EXPECT_EQ(docs[2].str({"address"}), "usb:0/1/0/1");
        if (serial) {
            EXPECT_EQ(after_quick_pass, 1);
            EXPECT_TRUE(logged("purge quick, seen online\n"));
            EXPECT_TRUE(logged("age=0.400 sec"));
        } else {
            EXPECT_EQ(after_quick_pass, 2);
            EXPECT_FALSE(logged("purge quick"));
            EXPECT_TRUE(logged("age=1.601 sec"));
        }
    }
}

TEST_F(PortsTest, APurgedLocationStartsAfreshWithoutItsBoardCode)
{
    json_dialect = 0;
    port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0x0279, 36, 1), 0);
    port_remove("usb:0/1/0/1", 0);
    purge_offline_ports(2000);
    // Code 0 on a new entry gives the plain label, unlike a repeated announcement, which would
    // keep the model learned before; serial 2 is taken for the same reason.
    port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0, 0, 2), 3000);
    ASSERT_EQ(entries(), 1);
    EXPECT_STREQ(port_list->label, "COM3 (Quibex) Serial");
    EXPECT_EQ(port_list->serial_number, 2u);
}

TEST_F(PortsTest, ListModePrintsNothingButTheList)
{
    json_dialect = 0;
    // Nothing to list, then an entry that comes, goes and expires: with dialect 0 none of these
    // steps writes anything.
    CaptureStdout();
    ports_print_list();
    port_add(board("Port_#0001.Hub_#0002", "COM9", 0x0483, 0, 0, 0), 0);
    port_remove("Port_#0001.Hub_#0002", 0);
    purge_offline_ports(9999);
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(PortsTest, AfterEachWaitThePendingPurgeRunsAndAFailedWaitIsLoggedAndPaused)
{
    // No time is passed to ports_after_wait(), so this test works in real counter ticks and
    // rescales seconds_per_tick to match; SetUp() restores it for the next test.
    seconds_per_tick = 1.0 / (double)perf_frequency();
    struct {
        int result, raw, pause;
        const char* line;  // logged, or null for no error line
    } cases[] = {
        {WAIT_RESULT_TIMEOUT, 258, 0, nullptr},
        {WAIT_RESULT_FAILED, -1, PURGE_POLL_MS, "error, event index -1 returned, valid range 0 to 0\n"},
    };
    for (const auto& c : cases) {
        ports_reset();
        log_clear_locked();
        json_dialect = 0;
        port_add(board("usb:0/1/0/1", "COM3", 0x0483, 0, 0, 0), 0);
        port_remove("usb:0/1/0/1", perf_counter() - 2 * perf_frequency());  // two seconds ago
        // A failed wait returns a pause of PURGE_POLL_MS, a timeout 0; the purge has to run in
        // both cases.
        EXPECT_EQ(ports_after_wait(nullptr, c.result, c.raw), c.pause) << c.raw;
        EXPECT_EQ(entries(), 0) << "the pending purge did not run after the wait";
        EXPECT_EQ(purge_pending, 0);
        EXPECT_EQ(logged("error, event index"), c.line != nullptr) << c.raw;
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
    }
}

}  // namespace
