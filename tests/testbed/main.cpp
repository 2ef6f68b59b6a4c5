#include "testbed.h"

namespace qbtest {
void init_sandbox();
}

int main(int argc, char **argv)
{
    // Before gtest or anything else starts a thread: a user namespace can
    // only be entered by a single-threaded process.
    qbtest::init_sandbox();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
