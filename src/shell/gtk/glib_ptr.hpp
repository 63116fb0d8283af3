// Owning handles for the GLib/GObject values the GTK shell keeps: object
// references, g_malloc'd strings and GErrors. Each is released exactly once.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace quinsely::shell::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// One strong reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller owns (a "transfer full" return, or a new
// object whose floating reference is sunk).
template <class T>
GObjectPtr<T> adopt(T* object) {
    if (object && g_object_is_floating(object)) g_object_ref_sink(object);
    return GObjectPtr<T>(object);
}

// Adds a reference of our own to an object someone else owns.
template <class T>
GObjectPtr<T> share(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr<T>(object);
}

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// The text of a g_malloc'd string, which is freed ("" for null).
inline std::string take_string(gchar* text) {
    GCharPtr owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Collects a GError from a call that reports one through `GError**`.
class ErrorSlot {
  public:
    GError** out() { return &raw_; }
    ~ErrorSlot() {
        if (raw_) g_error_free(raw_);
    }
    explicit operator bool() const { return raw_ != nullptr; }
    std::string message(std::string_view fallback = "unknown error") const {
        return raw_ && raw_->message ? std::string(raw_->message) : std::string(fallback);
    }
    bool matches(GQuark domain, int code) const { return g_error_matches(raw_, domain, code); }

  private:
    GError* raw_ = nullptr;
};

}  // namespace quinsely::shell::gtk
