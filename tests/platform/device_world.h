// Contract tests of the device side of the platform layer on the simulated PC: a fixture with
// a world of its own, and what a program reads of it through the platform functions.
#pragma once

#include "platform/device_file.h"
#include "platform/device_lists.h"
#include "platform/devtree.h"
#include "platform/os_error.h"

#include "tests/support/simpc_world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct iface_member {
    std::string path;
    devnode node = 0;
    platform_guid setup_class{};
};

// Every member of a device-interface list, read as the scan reads it.
inline bool list_interfaces(int iface_class, std::vector<iface_member>& out)
{
    out.clear();
    device_list* list = device_interfaces_present(iface_class);
    if (!list) return false;
    for (int i = 0; device_list_interface(list, i); i++) {
        unsigned size = 0;
        if (!device_interface_detail_size(list, i, &size)) continue;
        std::vector<char> buf(size);
        iface_member m;
        const char* path = nullptr;
        if (!device_interface_detail(list, i, buf.data(), size, &path, &m.node, &m.setup_class)) continue;
        m.path = path;
        out.push_back(m);
    }
    device_list_close(list);
    return true;
}

inline std::string lowercase(std::string s)
{
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// The first member whose path holds the text (case ignored); node 0 when none.
inline iface_member find_interface(int iface_class, const std::string& text)
{
    std::vector<iface_member> all;
    list_interfaces(iface_class, all);
    for (const iface_member& m : all)
        if (lowercase(m.path).find(lowercase(text)) != std::string::npos) return m;
    return iface_member{};
}

inline std::string class_text(devnode node)
{
    unsigned short wide[64] = {0};
    unsigned len = sizeof wide;
    if (devtree_get_property(node, DEVTREE_PROP_CLASSGUID, wide, &len) != 0) return "";
    std::string s;
    for (int i = 0; i < 64 && wide[i]; i++) s += (char)wide[i];
    return s;
}

// The location text as the registry forms it: bus addresses up to the System anchor.
inline std::string location_of(devnode node)
{
    std::string cls = class_text(node);
    unsigned address = 0, len = 4;
    if (cls.empty() || devtree_get_property(node, DEVTREE_PROP_ADDRESS, &address, &len) != 0) return "";
    char part[16];
    if (cls == "{4D36E97D-E325-11CE-BFC1-08002BE10318}") {
        std::snprintf(part, sizeof part, "usb:%X", address);
        return part;
    }
    devnode parent = 0;
    if (!devtree_parent(node, &parent)) return "";
    std::string up = location_of(parent);
    if (up.empty()) return "";
    std::snprintf(part, sizeof part, "/%X", address);
    return up + part;
}

struct DeviceWorld : testing::Test {
    simpc_world world;
    void SetUp() override { ASSERT_TRUE(world.start("simpc-contract")); }
    void plug(const std::vector<std::string>& args)
    {
        std::vector<std::string> words{"plug"};
        words.insert(words.end(), args.begin(), args.end());
        ASSERT_EQ(world.ask(words), "ok");
    }
    void wait(const std::vector<std::string>& cond)
    {
        std::vector<std::string> words{"wait"};
        words.insert(words.end(), cond.begin(), cond.end());
        ASSERT_EQ(world.ask(words), "ok") << "waiting for " << cond[0];
    }
};
