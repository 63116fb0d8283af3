// The page's file operations inside the application's directories. A path is
// placed below the one scope root that holds it, and every operation opens its
// way from that root's descriptor with the kernel refusing symlinks and "..":
// what was checked cannot be swapped for a way out before it is used.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quinsely::shell::gtk::scoped_files {

// A path from the page as it lies below a scope root.
struct Place {
    std::filesystem::path root;   // a scope directory
    std::filesystem::path below;  // relative, without "." or ".." ("" = the root)
    std::string shown;            // the page's own text, for messages
};

// Where `text` (an absolute path without "..", without control characters)
// lies inside `scope`: below the longest root that holds it, as written or as
// the root resolves.
Result<Place> place(const std::string& text, const std::vector<std::filesystem::path>& scope);

// Refuses (with a text naming the rule) a place that is one of `kept`: files
// the page may read but never change. Compared by the directory that holds
// them, whatever way the path takes to it.
Result<void> refuse_kept(const Place& place, const std::vector<std::filesystem::path>& kept);

Result<std::string> read(const Place& place);
// Replaces the file as a whole (a new file renamed over the old) or appends.
Result<void> write(const Place& place, std::string_view data, bool append);
bool exists(const Place& place);

struct Entry {
    std::string name;
    bool is_directory = false;
    bool is_file = false;
    bool is_symlink = false;
};
Result<std::vector<Entry>> list(const Place& place);
// `recursive`: with the missing directories on the way; one that exists is fine.
Result<void> make_dir(const Place& place, bool recursive);
// `recursive`: a directory with everything in it; symlinks are removed, not followed.
Result<void> remove(const Place& place, bool recursive);

}  // namespace quinsely::shell::gtk::scoped_files
