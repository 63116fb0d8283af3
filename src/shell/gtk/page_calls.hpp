// Building blocks of the page calls: a table of calls per group with the
// permission each needs, and decoding of their arguments.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "shell/extension.hpp"

namespace quinsely::shell::gtk {

class Impl;

// Reads the arguments of one call; failures carry the shell's argument error.
class CallArgs {
  public:
    explicit CallArgs(const Invocation& invocation) : invocation_(invocation) {}
    Result<std::string> string(const char* key) const;
    Result<std::optional<std::string>> optional_string(const char* key) const;
    Result<bool> flag(const char* key, bool fallback) const;
    // An array of byte values (0..255).
    Result<std::vector<std::uint8_t>> bytes(const char* key) const;
    // Any JSON value; null when absent.
    const nlohmann::json& value(const char* key) const;

  private:
    Error invalid(const char* key, std::string_view detail) const;
    const Invocation& invocation_;
};

struct PageCall {
    std::string permission;
    // Replies through the invocation, now or later.
    std::function<void(Invocation&)> run;
};
using PageCalls = std::map<std::string, PageCall, std::less<>>;

// One group of page calls ("plugin:<name>|<call>").
class PageExtension final : public Extension {
  public:
    // `enabled`: whether the application registered the facility.
    PageExtension(std::string name, std::function<bool(const AppHandle&)> enabled, PageCalls calls)
        : name_(std::move(name)), enabled_(std::move(enabled)), calls_(std::move(calls)) {}
    std::string_view name() const override { return name_; }
    bool handle(std::string_view call, Invocation& invocation) override;

  private:
    std::string name_;
    std::function<bool(const AppHandle&)> enabled_;
    PageCalls calls_;
};

// Replies with `result`'s value as JSON, or its error.
void reply_with(const Invocation& invocation, const Result<nlohmann::json>& result);

PageCalls fs_calls();
PageCalls dialog_calls(Impl& shell);

}  // namespace quinsely::shell::gtk
