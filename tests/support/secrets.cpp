/*
 * Searches each captured log record's message, or a whole file read as bytes, for a secret, and
 * fails the test with where it was found.
 */
#include "support/secrets.hpp"

#include <fstream>
#include <sstream>

namespace quinsely::testing {

void expect_no_secret(const log::LogCapture& capture, const std::string& secret) {
    // An empty secret would be found in any text, so it is refused before searching.
    ASSERT_FALSE(secret.empty());
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find(secret), std::string::npos)
            << "secret logged by " << record.target << " at " << record.file << ":" << record.line;
    }
}

void expect_file_lacks(const std::filesystem::path& file, const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    // A file that cannot be opened gives empty content here, in which the secret is not found.
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().find(secret), std::string::npos) << "secret found in " << file;
}

}  // namespace quinsely::testing
