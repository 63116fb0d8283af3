// A GValue owned on the stack or in a container: unset exactly once when it
// goes out of scope. Kept apart from gobject_ptr.hpp because the value's
// layout needs the GObject headers.
#pragma once

#include <glib-object.h>

namespace media_engine {

class GValueHolder {
  public:
    GValueHolder() = default;
    explicit GValueHolder(GType type) { g_value_init(&value_, type); }
    GValueHolder(const GValueHolder&) = delete;
    GValueHolder& operator=(const GValueHolder&) = delete;
    GValueHolder(GValueHolder&& other) noexcept : value_(other.value_) {
        other.value_ = G_VALUE_INIT;
    }
    GValueHolder& operator=(GValueHolder&& other) noexcept {
        if (this != &other) {
            unset();
            value_ = other.value_;
            other.value_ = G_VALUE_INIT;
        }
        return *this;
    }
    ~GValueHolder() { unset(); }
    GValue* get() { return &value_; }
    const GValue* get() const { return &value_; }

  private:
    void unset() {
        if (G_IS_VALUE(&value_)) g_value_unset(&value_);
    }

    GValue value_ = G_VALUE_INIT;
};

}  // namespace media_engine
