// The main of every test program. On Linux each run gets a fresh platform root, so that
// nothing a test does touches a real one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
#if !defined(_WIN32)
    auto root = std::make_unique<kvtest::TempDir>();
    ::setenv("KVETTO_ROOT", root->Str().c_str(), 1);
#endif
    return RUN_ALL_TESTS();
}
