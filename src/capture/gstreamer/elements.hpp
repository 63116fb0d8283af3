// Small helpers the capture graph is built from: elements created by factory
// with a fixed name and their construction properties, application sources and
// sinks, raw audio caps and tee branches.
#pragma once

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "media_engine/gvalue_holder.hpp"

namespace quinsely::capture::gstreamer {

using media_engine::GCharPtr;
using media_engine::GErrorPtr;
using media_engine::GObjectPtr;
using media_engine::GValueHolder;
using media_engine::MiniObjectPtr;
using ElementPtr = GObjectPtr<GstElement>;
using CapsPtr = MiniObjectPtr<GstCaps>;

// Property values for an element, either typed or as text that is converted to
// the property's own type (enums, flags) when applied.
class ElementBuilder {
  public:
    template <class T>
    ElementBuilder& property(std::string_view name, T value) {
        Entry entry{std::string(name), {}, {}};
        if constexpr (std::is_same_v<T, bool>) {
            init(entry, G_TYPE_BOOLEAN);
            g_value_set_boolean(entry.value.get(), value);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            init(entry, G_TYPE_INT);
            g_value_set_int(entry.value.get(), value);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            init(entry, G_TYPE_UINT);
            g_value_set_uint(entry.value.get(), value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            init(entry, G_TYPE_INT64);
            g_value_set_int64(entry.value.get(), value);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            init(entry, G_TYPE_UINT64);
            g_value_set_uint64(entry.value.get(), value);
        } else if constexpr (std::is_same_v<T, float>) {
            init(entry, G_TYPE_FLOAT);
            g_value_set_float(entry.value.get(), value);
        } else if constexpr (std::is_same_v<T, double>) {
            init(entry, G_TYPE_DOUBLE);
            g_value_set_double(entry.value.get(), value);
        } else if constexpr (std::is_same_v<T, GstCaps*>) {
            init(entry, GST_TYPE_CAPS);
            gst_value_set_caps(entry.value.get(), value);
        } else {
            static_assert(std::is_convertible_v<T, std::string_view>, "unsupported property type");
            init(entry, G_TYPE_STRING);
            g_value_set_string(entry.value.get(), std::string(std::string_view(value)).c_str());
        }
        entries_.push_back(std::move(entry));
        return *this;
    }

    // A value written as GStreamer writes it in pipeline descriptions.
    ElementBuilder& property_from_str(std::string_view name, std::string_view text) {
        entries_.push_back(Entry{std::string(name), {}, std::string(text)});
        entries_.back().from_text = true;
        return *this;
    }

    struct Entry {
        std::string name;
        GValueHolder value;
        std::string text;
        bool from_text = false;
    };
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    static void init(Entry& entry, GType type) { entry.value = GValueHolder(type); }
    std::vector<Entry> entries_;
};

using Configure = std::function<void(ElementBuilder&)>;

// An element of `factory` named `name`. Failure: "Failed to create '{factory}' ({name})".
Result<ElementPtr> make(std::string_view factory, std::string_view name);
// The same, with the properties `configure` sets applied at construction.
Result<ElementPtr> make_with(std::string_view factory, std::string_view name,
                             const Configure& configure);

// Sets properties on a finished element. The properties are fixed in code, so a
// missing property or a value it cannot take is a programming error (throws).
void set_properties(GstElement* element, const Configure& configure);

// An "appsink" delivering samples as they come: emit-signals on, sync and
// async off.
Result<ElementPtr> appsink(std::string_view name);

// A live "appsrc" in time format, not seekable, with fixed caps.
Result<ElementPtr> live_appsrc(std::string_view name, GstCaps* caps, std::uint64_t max_bytes);

// A live application source of interleaved F32LE at 48000 Hz.
Result<ElementPtr> audio_appsrc(std::string_view name, std::uint32_t channels,
                                std::uint64_t max_bytes);

// "audio/x-raw" caps with the format's name, interleaved layout, rate and channels.
CapsPtr audio_caps(GstAudioFormat format, std::uint32_t channels, std::uint32_t rate);

// Links a new "src_%u" pad of `tee` to the "sink" pad of `element`.
Result<void> link_tee_src(GstElement* tee, GstElement* element);

// The element's name as GStreamer holds it.
std::string element_name(GstElement* element);

// A GStreamer failure as an `Error` under a fixed context sentence.
Error gst_failure(std::string context, std::string gstreamer_text);

}  // namespace quinsely::capture::gstreamer
