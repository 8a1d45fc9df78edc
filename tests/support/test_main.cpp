#include "private_network.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Listing the tests needs no network; everything else gets a loopback of its own.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    ::testing::InitGoogleTest(&argc, argv);
    if (!listing && !enter_private_network())
        std::fprintf(stderr, "note: no private network here; using the machine's loopback\n");
    return RUN_ALL_TESTS();
}
