#include "config/web_app_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace quinsely::config {
namespace {

// The cell is process-wide and filled once, so the whole story is one test;
// the environment cases that need a fresh process run the agent itself (see
// the start-up tests).
TEST(WebAppUrl, ResolvedOnceWithTrailingSlashesRemoved) {
    EXPECT_THROW(web_app_url(), std::logic_error);
    setenv("QUINSELY_URL", "http://127.0.0.1:8080/app//", 1);
    ASSERT_TRUE(init_web_app_url(std::string("https://app.quinsely.example/")));
    EXPECT_EQ(web_app_url(), "http://127.0.0.1:8080/app");

    unsetenv("QUINSELY_URL");
    auto second = init_web_app_url(std::string("https://other.example/"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Web app URL already resolved");
    EXPECT_EQ(web_app_url(), "http://127.0.0.1:8080/app");
}

}  // namespace
}  // namespace quinsely::config
