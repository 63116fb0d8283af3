// Asserting that a secret never reaches a log output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "logging/install.hpp"

namespace quinsely::testing {

// Fails the test when `secret` appears in any captured record.
void expect_no_secret(const log::LogCapture& capture, const std::string& secret);
// Fails the test when `secret` appears anywhere in the file.
void expect_file_lacks(const std::filesystem::path& file, const std::string& secret);

}  // namespace quinsely::testing
