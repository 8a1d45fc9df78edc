// Inside the kernel-device platform: what the tools ask of a HID report descriptor. Windows
// gives, for a HID device (one top-level collection), the usage page and usage of that
// collection; a hidraw node stands for the whole interface, so the first top-level collection
// answers. Whether the reports are numbered decides how a read is shaped.
#pragma once

#include <cstddef>

enum { HID_DESCRIPTOR_MAX = 4096 }; // HID_MAX_DESCRIPTOR_SIZE of the kernel

struct hid_descriptor_info {
    unsigned usage_page; // in scope where the first top-level Collection opens
    unsigned usage;
    bool numbered_reports; // a Report ID item appears
};

// Parses the whole descriptor. 1 when it is well formed (every item complete, collections and
// push/pop balanced and bounded) and has a top-level collection; 0 otherwise.
int hid_descriptor_parse(const unsigned char* data, size_t size, hid_descriptor_info* out);
