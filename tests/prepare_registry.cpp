// Makes the tests' shared plugin registry before the first test runs (a CTest
// fixture), so test processes starting together do not each scan every plugin.
#include <gtest/gtest.h>

#include "support/gst_registry.hpp"

TEST(SharedRegistry, IsInPlace) {
    EXPECT_TRUE(std::filesystem::exists(quinsely::testing::shared_gst_registry()));
}
