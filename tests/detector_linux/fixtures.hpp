// What the Linux detection tests share: a private accessible desktop adopted
// by the test process (GTK joins one accessibility bus per process, so one
// per program), the stand-in meeting client, and the meeting page.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/atspi_reader.hpp"
#include "support/accessible_desktop.hpp"
#include "support/process.hpp"

namespace quinsely::testing {

// The desktop every test of this program runs on, made on first use.
AccessibleDesktop& shared_desktop();

// tools/meeting-window as built; none when it is not.
std::optional<std::filesystem::path> meeting_window_program();

// tools/atspi-dump as built; none when it is not.
std::optional<std::filesystem::path> atspi_dump_program();

// A meeting client whose WM_CLASS is ("zoom", "Zoom") with one window
// titled `title` listing `participants`.
// `accessible`: false keeps it off the accessibility bus.
std::unique_ptr<ChildProcess> start_meeting_window(const std::string& title,
                                                   const std::vector<std::string>& participants,
                                                   bool accessible = true);

struct MeetingPageExtras {
    std::string heading;  // an <h1> above the names; none when empty
    int filler_rows = 0;  // rows of other content (four elements each) below them
};
// A page like a meeting's: a button and a list of names. Once loaded it posts
// its title to "/report/loaded".
std::string meeting_page(const std::string& title, const std::vector<std::string>& participants,
                         const MeetingPageExtras& extras = {});

// The texts of every element below `root` (AXTitle of static texts).
std::vector<std::string> static_texts(const platform::atspi::Reader& reader,
                                      const platform::atspi::NodeRef& root, int depth = 30);

}  // namespace quinsely::testing
