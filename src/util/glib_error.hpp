// Collects a GError from a GLib call that reports one through `GError**`, and
// frees it exactly once.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <utility>

#include "media_engine/gobject_ptr.hpp"

namespace quinsely::util {

class ErrorSlot {
  public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { media_engine::GErrorPtr owned(raw_); }

    // The slot for the next call; an error left from an earlier call is freed,
    // since GLib refuses to overwrite a set error.
    GError** out() {
        media_engine::GErrorPtr owned(std::exchange(raw_, nullptr));
        return &raw_;
    }
    explicit operator bool() const { return raw_ != nullptr; }
    const GError* get() const { return raw_; }
    std::string message(std::string_view fallback = "unknown error") const {
        auto text = media_engine::error_message(raw_);
        return text.empty() ? std::string(fallback) : text;
    }
    bool matches(GQuark domain, int code) const { return g_error_matches(raw_, domain, code); }

  private:
    GError* raw_ = nullptr;
};

}  // namespace quinsely::util
