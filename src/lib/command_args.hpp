// Decoding a command's JSON arguments, key by key. A missing key or a value
// of the wrong JSON type gives the shell's argument error naming the command
// and the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "permissions/names.hpp"
#include "shell/app.hpp"

namespace quinsely {

class CommandArgs {
  public:
    explicit CommandArgs(const shell::Invocation& invocation) : invocation_(invocation) {}

    Result<std::string> string(std::string_view key) const;
    // Absent or null: none.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<permissions::Permission> permission(std::string_view key) const;
    Result<permissions::CaptureMode> capture_mode(std::string_view key) const;
    Result<shell::Channel> channel(std::string_view key) const;

  private:
    std::unexpected<Error> error(std::string_view key, std::string_view detail) const;
    // The value under `key`, or the missing-key error.
    Result<const nlohmann::json*> value(std::string_view key) const;
    template <class E, std::size_t N>
    Result<E> name(std::string_view key, const std::string_view (&names)[N]) const;

    const shell::Invocation& invocation_;
};

}  // namespace quinsely
