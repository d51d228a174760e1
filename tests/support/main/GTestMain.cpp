// The main of every test executable. Besides running the tests as
// GoogleTest's own main does, it fails a run whose filter selects no test: an
// entry that names its tests by a filter would otherwise pass, running
// nothing, once they are renamed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/ResourceCounts.hpp"

int main(int argc, char** argv) {
    // Before any test starts a thread: a sanitizer's own helper thread is
    // started now and left out of every thread count.
    velmora::testing::sanitizerThreads();
    ::testing::InitGoogleTest(&argc, argv);
    const bool listing = GTEST_FLAG_GET(list_tests);
    const std::string filter = GTEST_FLAG_GET(filter);
    const int status = RUN_ALL_TESTS();
    if (!listing && ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "No test matches the filter \"%s\".\n", filter.c_str());
        return 1;
    }
    return status;
}
