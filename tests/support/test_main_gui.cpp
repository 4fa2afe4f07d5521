// Entry of the test executables that drive widgets (offscreen unless QT_QPA_PLATFORM says otherwise).
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "crypto/sodium.h"

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("ZELVON_TEST_NO_SODIUM") && !zelvon::loadSodiumNow()) {
        std::fprintf(stderr, "libsodium could not be loaded\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
