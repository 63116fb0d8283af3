// Semantic versions (semver 2.0.0) as update manifests and the running agent
// write them, ordered by semver precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quinsely::updater {

class Version {
  public:
    // "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]", optionally after one leading
    // "v"; none when the text is not such a version.
    static std::optional<Version> parse(std::string_view text);

    std::uint64_t major() const { return major_; }
    std::uint64_t minor() const { return minor_; }
    std::uint64_t patch() const { return patch_; }
    // The canonical text, without a leading "v".
    std::string text() const;

    // Precedence: build metadata is ignored, a pre-release sorts before its
    // release, pre-release identifiers compare one by one (numbers numerically
    // and before words, words by ASCII order, a shorter list first).
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

  private:
    std::uint64_t major_ = 0;
    std::uint64_t minor_ = 0;
    std::uint64_t patch_ = 0;
    std::vector<std::string> prerelease_;
    std::vector<std::string> build_;
};

}  // namespace quinsely::updater
