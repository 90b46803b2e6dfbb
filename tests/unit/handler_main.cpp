// The main of the unit tests that link the handlers: the probe helper is the
// program itself run again (/proc/self/exe), so a test binary that uploads
// media must answer the helper's command line as the server does.
#include "handler/media_probe.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    handler::ServeProbeCommand(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
