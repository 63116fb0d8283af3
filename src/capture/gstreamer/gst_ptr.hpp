// Owning references to GStreamer objects and mini objects, so that every
// handle the capture graph takes is released exactly once on every path.
#pragma once

#include <glib.h>
#include <gst/gst.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace quinsely::capture::gstreamer {

// Which reference-counting family a GStreamer type belongs to. Types not listed
// as mini objects are GstObject subclasses.
template <class T>
inline constexpr bool kIsMiniObject = false;
template <>
inline constexpr bool kIsMiniObject<GstCaps> = true;
template <>
inline constexpr bool kIsMiniObject<GstBuffer> = true;
template <>
inline constexpr bool kIsMiniObject<GstBufferList> = true;
template <>
inline constexpr bool kIsMiniObject<GstSample> = true;
template <>
inline constexpr bool kIsMiniObject<GstMessage> = true;
template <>
inline constexpr bool kIsMiniObject<GstEvent> = true;

// One strong reference. Copying adds a reference; destruction drops it.
template <class T>
class GstPtr {
  public:
    GstPtr() = default;
    GstPtr(std::nullptr_t) {}

    // Takes over a reference the caller already owns (a "transfer full" return).
    static GstPtr adopt(T* raw) { return GstPtr(raw); }
    // Takes ownership of a new object whose reference may still be floating.
    static GstPtr adopt_floating(T* raw) requires(!kIsMiniObject<T>) {
        if (raw) gst_object_ref_sink(raw);
        return GstPtr(raw);
    }
    // Adds a reference of our own to an object someone else owns.
    static GstPtr share(T* raw) {
        if (raw) ref(raw);
        return GstPtr(raw);
    }

    GstPtr(const GstPtr& other) : raw_(other.raw_) {
        if (raw_) ref(raw_);
    }
    GstPtr(GstPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    GstPtr& operator=(GstPtr other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~GstPtr() { reset(); }

    T* get() const { return raw_; }
    T* operator->() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    // Hands the reference to the caller (for "transfer full" parameters).
    [[nodiscard]] T* release() { return std::exchange(raw_, nullptr); }
    void reset() {
        if (T* raw = std::exchange(raw_, nullptr)) unref(raw);
    }

    // The same object seen as another type of its hierarchy (e.g. a pipeline as
    // an element); the caller vouches for the cast.
    template <class U>
    GstPtr<U> as() const {
        return GstPtr<U>::share(reinterpret_cast<U*>(raw_));
    }

  private:
    explicit GstPtr(T* raw) : raw_(raw) {}

    static void ref(T* raw) {
        if constexpr (kIsMiniObject<T>) {
            gst_mini_object_ref(GST_MINI_OBJECT_CAST(raw));
        } else {
            gst_object_ref(raw);
        }
    }
    static void unref(T* raw) {
        if constexpr (kIsMiniObject<T>) {
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(raw));
        } else {
            gst_object_unref(raw);
        }
    }

    T* raw_ = nullptr;
};

// GLib allocations that are not reference counted.
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// A GValue that is unset when it goes out of scope.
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

}  // namespace quinsely::capture::gstreamer
