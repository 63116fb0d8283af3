// Owning handles for the GLib/GObject values the GTK shell keeps: object
// references (the media engine's `GObjectPtr`, shared across the agent),
// g_malloc'd strings and GErrors. Each is released exactly once.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

#include "media_engine/gobject_ptr.hpp"

namespace quinsely::shell::gtk {

template <class T>
using GObjectPtr = media_engine::GObjectPtr<T>;

// Takes over a reference the caller owns (a "transfer full" return, or a new
// object whose floating reference is sunk).
template <class T>
GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>::adopt(object);
}

// Adds a reference of our own to an object someone else owns.
template <class T>
GObjectPtr<T> share(T* object) {
    return GObjectPtr<T>::share(object);
}

using media_engine::GCharPtr;

// The text of a g_malloc'd string, which is freed ("" for null).
inline std::string take_string(gchar* text) {
    GCharPtr owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

// Collects a GError from a call that reports one through `GError**`.
class ErrorSlot {
  public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { media_engine::GErrorPtr owned(raw_); }
    GError** out() { return &raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    std::string message(std::string_view fallback = "unknown error") const {
        auto text = media_engine::error_message(raw_);
        return text.empty() ? std::string(fallback) : text;
    }
    bool matches(GQuark domain, int code) const { return g_error_matches(raw_, domain, code); }

  private:
    GError* raw_ = nullptr;
};

}  // namespace quinsely::shell::gtk
