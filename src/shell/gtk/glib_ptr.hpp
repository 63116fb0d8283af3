// Owning handles for the GLib/GObject values the GTK shell keeps: object
// references (the media engine's `GObjectPtr`, shared across the agent),
// g_malloc'd strings and GErrors (util::ErrorSlot). Each is released exactly once.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

#include "media_engine/gobject_ptr.hpp"
#include "util/glib_error.hpp"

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

using util::ErrorSlot;

}  // namespace quinsely::shell::gtk
