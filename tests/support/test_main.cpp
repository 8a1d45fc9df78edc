#include "private_network.h"

#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Listing the tests needs no network; everything else gets a loopback of its own.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    // Without one (under Wine) the test shares the machine's loopback.
    if (!listing) enter_private_network();
    return RUN_ALL_TESTS();
}
