// Owning references to GLib/GStreamer handles: GObjects (elements, pipelines,
// GES timelines, layers, clips, assets …), GStreamer mini objects (caps,
// buffers, samples …), GErrors, g_malloc'd text and transfer-full GLists of
// objects. Every
// handle is released exactly once on every path. No GLib header is pulled in,
// so public headers can hold these pointers cheaply.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GList GList;
typedef struct _GError GError;

namespace media_engine {

namespace detail {
// GObject family (GstObject included): g_object_ref / g_object_unref; `take`
// sinks a floating reference so that it becomes the caller's own.
void gobject_ref(void* object);
void gobject_unref(void* object);
void gobject_take(void* object);
// GstMiniObject family.
void mini_object_ref(void* object);
void mini_object_unref(void* object);
// The data pointers of a list, which is freed (the data is not touched).
std::vector<void*> take_list_data(GList* list);
void error_free(GError* error);
void g_free_memory(void* memory);

struct GObjectRefs {
    static void ref(void* p) { gobject_ref(p); }
    static void unref(void* p) { gobject_unref(p); }
    static void take(void* p) { gobject_take(p); }
};
struct MiniObjectRefs {
    static void ref(void* p) { mini_object_ref(p); }
    static void unref(void* p) { mini_object_unref(p); }
    static void take(void*) {}
};
}  // namespace detail

// One strong reference. Copying adds a reference; destruction drops it.
template <class T, class Refs>
class RefPtr {
  public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) {}

    // Takes over a reference the caller owns: a "transfer full" return, or a
    // new object whose reference is still floating (it is sunk, not added to).
    static RefPtr adopt(T* raw) {
        if (raw) Refs::take(raw);
        return RefPtr(raw);
    }
    // Adds a reference of our own to an object someone else owns ("transfer none").
    static RefPtr share(T* raw) {
        if (raw) Refs::ref(raw);
        return RefPtr(raw);
    }

    RefPtr(const RefPtr& other) : raw_(other.raw_) {
        if (raw_) Refs::ref(raw_);
    }
    RefPtr(RefPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~RefPtr() { reset(); }

    T* get() const { return raw_; }
    T* operator->() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    // Hands the reference to the caller (for "transfer full" parameters).
    [[nodiscard]] T* release() { return std::exchange(raw_, nullptr); }
    void reset() {
        if (T* raw = std::exchange(raw_, nullptr)) Refs::unref(raw);
    }

    // The same object seen as another type of its hierarchy (a pipeline as an
    // element, a clip as a container); the caller vouches for the cast.
    template <class U>
    RefPtr<U, Refs> as() const {
        return RefPtr<U, Refs>::share(reinterpret_cast<U*>(raw_));
    }

    friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.raw_ == b.raw_; }

  private:
    explicit RefPtr(T* raw) : raw_(raw) {}

    T* raw_ = nullptr;
};

template <class T>
using GObjectPtr = RefPtr<T, detail::GObjectRefs>;
template <class T>
using MiniObjectPtr = RefPtr<T, detail::MiniObjectRefs>;

// A transfer-full list of object references (ges_timeline_get_layers,
// ges_layer_get_clips, ges_timeline_get_tracks …) as owned pointers.
template <class T>
std::vector<GObjectPtr<T>> adopt_object_list(GList* list) {
    std::vector<GObjectPtr<T>> objects;
    for (void* data : detail::take_list_data(list)) {
        objects.push_back(GObjectPtr<T>::adopt(static_cast<T*>(data)));
    }
    return objects;
}

struct GErrorDeleter {
    void operator()(GError* error) const { detail::error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Text GLib hands over with "transfer full" (g_malloc'd, freed with g_free).
struct GFreeDeleter {
    void operator()(void* memory) const { detail::g_free_memory(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// The message of a GLib error ("" when there is none).
std::string error_message(const GError* error);

}  // namespace media_engine
