// The report descriptor's answer for the first top-level collection, and the refusal of
// malformed descriptors.
#include "platform/linux/hid_descriptor.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bool parse(const bytes& d, hid_descriptor_info* info)
{
    return hid_descriptor_parse(d.data(), d.size(), info) == 1;
}

// An emulated-serial board: a vendor page, two unnumbered reports.
const bytes emulated_serial = {
    0x06, 0xC9, 0xFF, // Usage Page (0xFFC9)
    0x09, 0x04,       // Usage (4)
    0xA1, 0x5C,       // Collection (vendor defined)
    0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x95, 0x40, 0x09, 0x75, 0x81, 0x02, // Input: 64 bytes
    0x95, 0x20, 0x09, 0x76, 0x91, 0x02, // Output: 32 bytes
    0xC0,
};

// The bootloader: its page and board code, numbered feature reports.
const bytes bootloader = {
    0x06, 0x9C, 0xFF, 0x09, 0x24, 0xA1, 0x01, // Usage Page 0xFF9C, Usage 0x24, Collection (Application)
    0x85, 0x01, 0x75, 0x08, 0x96, 0x40, 0x00, 0x09, 0x01, 0xB1, 0x02, // Report ID 1, Feature
    0x85, 0x02, 0x96, 0x00, 0x01, 0x09, 0x01, 0xB1, 0x02,             // Report ID 2, Feature
    0xC0,
};

TEST(HidDescriptor, TheFirstTopLevelCollectionGivesThePageAndUsageInScope)
{
    struct row {
        const char* what;
        bytes descriptor;
        unsigned page, usage;
        bool numbered;
    };
    const row rows[] = {
        {"emulated serial", emulated_serial, 0xFFC9, 0x04, false},
        {"bootloader", bootloader, 0xFF9C, 0x24, true},
        // A keyboard first, a vendor collection after it: the keyboard's pair.
        {"two top-level collections",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x09, 0x04, 0xA1, 0x00, 0xC0, 0xC0,
          0x06, 0xAB, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0},
         0x01, 0x06, false},
        // A pushed page popped before the collection: the page before the push.
        {"push and pop", {0x05, 0x0C, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0}, 0x0C, 0x01, false},
        // An extended usage carries its own page, whatever page is current.
        {"extended usage", {0x05, 0x01, 0x0B, 0x02, 0x00, 0x9C, 0xFF, 0xA1, 0x01, 0xC0}, 0xFF9C, 0x02, false},
        // Of several usages before the collection, the first is the collection's.
        {"first usage", {0x05, 0x01, 0x09, 0x02, 0x09, 0x05, 0xA1, 0x01, 0xC0}, 0x01, 0x02, false},
        // Local items end at each main item: a usage before an input is not the collection's.
        {"usage spent by a main item", {0x05, 0x01, 0x09, 0x30, 0x81, 0x02, 0xA1, 0x01, 0xC0}, 0x01, 0x00, false},
        // A long item is stepped over.
        {"long item", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0}, 0x01, 0x02, false},
    };
    for (const row& r : rows) {
        hid_descriptor_info info{};
        ASSERT_TRUE(parse(r.descriptor, &info)) << r.what;
        EXPECT_EQ(info.usage_page, r.page) << r.what;
        EXPECT_EQ(info.usage, r.usage) << r.what;
        EXPECT_EQ(info.numbered_reports, r.numbered) << r.what;
    }
}

TEST(HidDescriptor, MalformedDescriptorsAreRefused)
{
    bytes deep;
    for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x09, 0x01, 0xA1, 0x01});
    for (int i = 0; i < 40; ++i) deep.push_back(0xC0);
    bytes pushes;
    for (int i = 0; i < 20; ++i) pushes.push_back(0xA4);
    pushes.insert(pushes.end(), {0x09, 0x01, 0xA1, 0x01, 0xC0});
    bytes oversized(HID_DESCRIPTOR_MAX + 1, 0xC0);
    oversized.insert(oversized.begin(), {0x09, 0x01, 0xA1, 0x01});
    struct row {
        const char* what;
        bytes descriptor;
    };
    const row rows[] = {
        {"empty", {}},
        {"no collection", {0x05, 0x01, 0x09, 0x02, 0x81, 0x02}},
        {"item cut short", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0, 0x06, 0xFF}},
        {"long item cut short", {0x09, 0x01, 0xA1, 0x01, 0xC0, 0xFE, 0x08, 0x10, 0x00}},
        {"end without collection", {0xC0, 0x09, 0x01, 0xA1, 0x01, 0xC0}},
        {"collection never closed", {0x09, 0x01, 0xA1, 0x01}},
        {"pop without push", {0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0}},
        {"reserved item type", {0x0C, 0x09, 0x01, 0xA1, 0x01, 0xC0}},
        {"reserved main tag", {0x09, 0x01, 0xA1, 0x01, 0xD1, 0x00, 0xC0}},
        {"report id 0", {0x09, 0x01, 0xA1, 0x01, 0x85, 0x00, 0xC0}},
        {"nested beyond bound", deep},
        {"pushed beyond bound", pushes},
        {"larger than the kernel gives", oversized},
    };
    for (const row& r : rows) {
        hid_descriptor_info info{};
        EXPECT_FALSE(parse(r.descriptor, &info)) << r.what;
    }
}

// Random bytes, and every cut of a good descriptor: the parser reads nothing outside the
// buffer (the sanitizers watch) and accepts no cut that leaves a collection open.
TEST(HidDescriptor, RandomAndCutDescriptorsStayInBounds)
{
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        bytes d(random() % 64);
        for (auto& b : d) b = (unsigned char)random();
        hid_descriptor_info info{};
        hid_descriptor_parse(d.data(), d.size(), &info);
    }
    for (size_t cut = 0; cut < emulated_serial.size(); ++cut) {
        bytes d(emulated_serial.begin(), emulated_serial.begin() + (long)cut);
        hid_descriptor_info info{};
        EXPECT_FALSE(parse(d, &info)) << "cut at " << cut;
    }
}

} // namespace
