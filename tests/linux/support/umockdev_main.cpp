// The main of every native-backend test binary: the process re-executes itself with umockdev's
// preload (umockdev_preload.h), so that its own libudev, open and ioctl calls and those of its
// children see the testbed.
#include "umockdev_preload.h"

#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    run_under_umockdev_preload(argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    if (!listing) enter_private_network_for_events();
    return RUN_ALL_TESTS();
}
