// Entry of the test executables that need no screen: a Qt core application and libsodium loaded.
#include <cstdlib>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "crypto/sodium.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Tests of what happens before the load re-run this executable with this variable set.
    if (!std::getenv("ZELVON_TEST_NO_SODIUM") && !zelvon::loadSodiumNow()) {
        fprintf(stderr, "libsodium could not be loaded\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
