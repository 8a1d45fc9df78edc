// What quibex_check reads from the programs: the event documents of a discovery still being
// written, and list-mode lines.
#include "check/check.h"

#include <gtest/gtest.h>

namespace {

// Windows line endings here and bare newlines in remove_doc, so one parse of both joined together
// has to cope with either.
const char* const add_doc =
    "{\r\n  \"eventType\": \"add\",\r\n  \"port\": {\r\n    \"address\": \"usb:0/140000/0/2\",\r\n"
    "    \"protocol\": \"Quibex\",\r\n    \"protocolLabel\": \"Quibex Ports\",\r\n    \"boardName\": \"Quibex\",\r\n"
    "    \"label\": \"COM4 Serial\",\r\n    \"identificationPrefs\": {\r\n    },\r\n    \"prefs\": {\r\n"
    "      \"vendorId\": \"16C0\",\r\n      \"productId\": \"0483\",\r\n      \"serialNumber\": \"765432\"\r\n"
    "    },\r\n    \"online\": \"true\"\r\n  }\r\n}\r\n";
// Carries only the address and online state, with no label or prefs, so the address is what ties a
// removal to its earlier add.
const char* const remove_doc =
    "{\n  \"eventType\": \"remove\",\n  \"port\": {\n    \"address\": \"usb:0/140000/0/2\",\n    \"online\": \"false\"\n  }\n}\n";

TEST(CheckDocuments, EventsAreReadInOrderAndAHalfWrittenOneIsLeftOut)
{
    // The last three characters of add are its closing brace, CR and LF, so the third document
    // ends with its outer object still open.
    const std::string add = add_doc, text = add + remove_doc + add.substr(0, add.size() - 3);
    std::vector<port_event> events = port_events(text);
    // Stops the test here on a wrong count, since the checks below index events[0] and events[1].
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].add);
    EXPECT_EQ(events[0].address, "usb:0/140000/0/2");
    EXPECT_EQ(events[0].label, "COM4 Serial");
    EXPECT_EQ(events[0].product_id, "0483");
    EXPECT_FALSE(events[1].add);
    EXPECT_EQ(events[1].address, "usb:0/140000/0/2");
    // Supplying exactly the cut characters completes the third document, which shows that only its
    // missing end kept it out.
    EXPECT_EQ(port_events(text + "}\r\n").size(), 3u);
    // The flat form and the verbose banner are no events.
    EXPECT_TRUE(port_events("quibex_ports, verbose mode\n{\n  \"address\": \"usb:0/1\",\n  \"online\": false\n}\n").empty());
}

TEST(CheckDocuments, ListLines)
{
    struct {
        const char* line;
        bool ok;
        // Compared only for rows with ok true; the empty strings in the other rows are fillers.
        const char *location, *port;
    } cases[] = {
        {"Port_#0002.Hub_#0001 COM4 (Quibex Willow) Serial", true, "Port_#0002.Hub_#0001", "COM4"},
        {"Port_#0004.Hub_#0001 hid#vid_16c0&pid_0486 (Quibex) RawHID", true, "Port_#0004.Hub_#0001",
         "hid#vid_16c0&pid_0486"},
        {"Port_#0002.Hub_#0001 COM4", false, "", ""},
        {"Port_#0002.Hub_#0001 COM4 (Quibex) ", false, "", ""},
        {"Port_#0002.Hub_#0001 COM4 Quibex) Serial", false, "", ""},
        {"Port_#0002.Hub_#0001", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        list_line l;
        ASSERT_EQ(parse_list_line(c.line, &l), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(l.location, c.location);
        EXPECT_EQ(l.port, c.port);
        // The label still includes the port: for the first row, the 20-character location and one
        // space are dropped, leaving "COM4 (Quibex Willow) Serial".
        EXPECT_EQ(l.label, std::string(c.line).substr(l.location.size() + 1));
    }
}

}  // namespace
