// Inside the POSIX platform: a setup list as both Linux device backends hold it, a snapshot of
// members taken when the list is made. The backend fills the members; walking them, the detail
// records and the current member are shared (device_list_members.cpp).
#pragma once

#include <string>
#include <vector>

#include "../device_lists.h"

struct device_list {
    bool interfaces = false; // a list of interfaces; else of devices
    unsigned detail_cb = 8;  // the cbSize the detail record carries
    struct member {
        devnode node;
        std::string setup_class; // "{...}", or empty
        std::string path;        // the interface path
    };
    std::vector<member> members;
    int current = -1; // the member the last detail or device call chose
};
