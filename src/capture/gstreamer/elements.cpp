/*
 * Builds GStreamer elements from a factory name and a list of named properties, and wraps the
 * appsink, appsrc, caps and tee links the capture graphs use. make_with has a Configure callback
 * fill an ElementBuilder. build then finds and loads the factory, holds the element class to look
 * up each property's spec, and converts and range-checks every value before creating the element
 * with all of its properties at once. Failures come back as an Error with context. set_properties
 * runs the same checks on an existing element but throws std::logic_error instead.
 */
#include "capture/gstreamer/elements.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <expected>
#include <limits>
#include <stdexcept>

#include "logging/log.hpp"

namespace quinsely::capture::gstreamer {

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::capture::gstreamer::elements";

// A class reference held while the element's property specs are consulted.
class ClassRef {
  public:
    // The class reference keeps the element class and its property specs available for as long as
    // this object lives.
    explicit ClassRef(GType type) : klass_(g_type_class_ref(type)) {}
    ClassRef(const ClassRef&) = delete;
    ClassRef& operator=(const ClassRef&) = delete;
    ~ClassRef() { g_type_class_unref(klass_); }
    GObjectClass* object_class() const { return G_OBJECT_CLASS(klass_); }

  private:
    gpointer klass_;
};

// The value `entry` stands for, converted to the type of `pspec` and checked
// against its range.
std::expected<GValueHolder, std::string> value_for(GParamSpec* pspec,
                                                   const ElementBuilder::Entry& entry) {
    // An entry is either text, parsed by gst_value_deserialize_with_pspec against the spec, or a
    // GValue whose type must be the property's type or derived from it.
    GValueHolder out(G_PARAM_SPEC_VALUE_TYPE(pspec));
    if (entry.from_text) {
        if (!gst_value_deserialize_with_pspec(out.get(), entry.text.c_str(), pspec)) {
            return std::unexpected(
                fmt::format("'{}' is not a value of the property '{}'", entry.text, entry.name));
        }
    } else {
        const GType given = G_VALUE_TYPE(entry.value.get());
        if (!g_type_is_a(given, G_PARAM_SPEC_VALUE_TYPE(pspec))) {
            return std::unexpected(
                fmt::format("the property '{}' takes {} values, not {}", entry.name,
                            g_type_name(G_PARAM_SPEC_VALUE_TYPE(pspec)), g_type_name(given)));
        }
        g_value_copy(entry.value.get(), out.get());
    }
    // g_param_value_validate returns true when it had to alter the value to fit the spec. A value
    // that would be clamped is therefore refused, never silently changed.
    if (g_param_value_validate(pspec, out.get())) {
        return std::unexpected(
            fmt::format("the value of the property '{}' is out of range", entry.name));
    }
    return out;
}

// GValues handed to GStreamer as one array, unset on every path.
class ValueArray {
  public:
    ValueArray() = default;
    ValueArray(const ValueArray&) = delete;
    ValueArray& operator=(const ValueArray&) = delete;
    ~ValueArray() {
        // Every value was initialised in push, so each one can be unset here.
        for (GValue& value : values_) g_value_unset(&value);
    }
    // Only the name pointer is stored, so the string must outlive the array. build passes a
    // literal and the builder's own entry names.
    void push(const char* name, const GValue* value) {
        names_.push_back(name);
        // The GValue must be zeroed by G_VALUE_INIT before g_value_init will accept it.
        values_.push_back(G_VALUE_INIT);
        g_value_init(&values_.back(), G_VALUE_TYPE(value));
        g_value_copy(value, &values_.back());
    }
    guint size() const { return static_cast<guint>(values_.size()); }
    const char** names() { return names_.data(); }
    const GValue* values() const { return values_.data(); }

  private:
    std::vector<const char*> names_;
    std::vector<GValue> values_;
};

std::expected<ElementPtr, std::string> build(const std::string& factory_name,
                                             const std::string& name,
                                             const ElementBuilder& builder) {
    auto factory =
        GObjectPtr<GstElementFactory>::adopt(gst_element_factory_find(factory_name.c_str()));
    if (!factory)
        return std::unexpected(fmt::format("no element factory named '{}'", factory_name));
    // Loading gives back the loaded feature with its own reference, and its factory is used from
    // here on, since the element type is known only once the plugin is loaded.
    auto loaded = GObjectPtr<GstPluginFeature>::adopt(
        gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
    if (!loaded) {
        return std::unexpected(
            fmt::format("the plugin providing '{}' could not be loaded", factory_name));
    }
    GstElementFactory* loaded_factory = GST_ELEMENT_FACTORY(loaded.get());
    const ClassRef klass(gst_element_factory_get_element_type(loaded_factory));

    // Converted values must outlive the array that copies them.
    std::vector<GValueHolder> converted;
    converted.reserve(builder.entries().size());
    ValueArray properties;
    // The requested name goes first in the array, so the element carries it from construction.
    GValueHolder name_value(G_TYPE_STRING);
    g_value_set_string(name_value.get(), name.c_str());
    properties.push("name", name_value.get());
    for (const auto& entry : builder.entries()) {
        // Properties are looked up on the class, so an unknown one fails the build before any
        // element exists.
        GParamSpec* pspec = g_object_class_find_property(klass.object_class(), entry.name.c_str());
        if (!pspec) {
            return std::unexpected(
                fmt::format("'{}' has no property '{}'", factory_name, entry.name));
        }
        auto value = value_for(pspec, entry);
        if (!value) return std::unexpected(std::move(value.error()));
        converted.push_back(std::move(*value));
        properties.push(entry.name.c_str(), converted.back().get());
    }
    // Passing all properties to creation lets construct-only properties be set. Because every
    // check has already passed, no partly configured element is ever made.
    GstElement* element = gst_element_factory_create_with_properties(
        loaded_factory, properties.size(), properties.names(), properties.values());
    if (!element) {
        return std::unexpected(
            fmt::format("the factory '{}' could not build an element", factory_name));
    }
    return ElementPtr::adopt(element);
}

}  // namespace

Error gst_failure(std::string context, std::string gstreamer_text) {
    // GStreamer's text becomes the inner message and the caller's text its context.
    return Error::context(std::move(context), Error::message(std::move(gstreamer_text)));
}

std::string element_name(GstElement* element) {
    GCharPtr name(gst_object_get_name(GST_OBJECT(element)));
    // An element with no name yields the empty string.
    return name ? std::string(name.get()) : std::string();
}

Result<ElementPtr> make(std::string_view factory, std::string_view name) {
    return make_with(factory, name, {});
}

Result<ElementPtr> make_with(std::string_view factory, std::string_view name,
                             const Configure& configure) {
    ElementBuilder builder;
    // make passes an empty Configure, which produces an element with only its name set.
    if (configure) configure(builder);
    auto element = build(std::string(factory), std::string(name), builder);
    if (!element) {
        return std::unexpected(
            gst_failure(fmt::format("Failed to create '{}' ({})", factory, name), element.error()));
    }
    return std::move(*element);
}

void set_properties(GstElement* element, const Configure& configure) {
    ElementBuilder builder;
    // configure is called unconditionally. It must hold a target, or std::function throws
    // std::bad_function_call.
    configure(builder);
    for (const auto& entry : builder.entries()) {
        // The live element keeps its class alive, so no ClassRef is needed here.
        GParamSpec* pspec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(element), entry.name.c_str());
        if (!pspec) {
            throw std::logic_error(
                fmt::format("'{}' has no property '{}'", element_name(element), entry.name));
        }
        auto value = value_for(pspec, entry);
        if (!value)
            throw std::logic_error(fmt::format("{}: {}", element_name(element), value.error()));
        // Each property is set as soon as it passes, so a failure on a later entry leaves the
        // earlier ones applied.
        g_object_set_property(G_OBJECT(element), entry.name.c_str(), value->get());
    }
}

Result<ElementPtr> appsink(std::string_view name) {
    auto sink = make_with("appsink", name, [](ElementBuilder& b) {
        // emit-signals makes the sink raise its sample signals. sync false hands samples over on
        // arrival without waiting on the clock. async false keeps the sink from holding up a state
        // change while it waits for preroll.
        b.property("emit-signals", true).property("sync", false).property("async", false);
    });
    if (!sink) return sink;
    // Confirms the element really is an AppSink before callers treat it as one.
    if (!GST_IS_APP_SINK(sink->get()))
        return fail(fmt::format("Failed to cast {} to AppSink", name));
    return sink;
}

Result<ElementPtr> live_appsrc(std::string_view name, GstCaps* caps, std::uint64_t max_bytes) {
    auto source = make("appsrc", name);
    if (!source) return source;
    if (!GST_IS_APP_SRC(source->get()))
        return fail(fmt::format("Failed to cast {} to AppSrc", name));
    auto* appsrc = GST_APP_SRC(source->get());
    // gst_app_src_set_caps takes its own reference, so the caller keeps ownership of caps.
    gst_app_src_set_caps(appsrc, caps);
    // Time format and is-live make the source timestamp buffers in time and behave as a live
    // source.
    g_object_set(appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    gst_app_src_set_stream_type(appsrc, GST_APP_STREAM_TYPE_STREAM);
    // max_bytes bounds how many bytes the appsrc queues internally.
    gst_app_src_set_max_bytes(appsrc, max_bytes);
    return source;
}

CapsPtr audio_caps(GstAudioFormat format, std::uint32_t channels, std::uint32_t rate) {
    // Caps fields are signed ints, so larger values are clamped. Example: a rate of 3,000,000,000
    // becomes 2,147,483,647.
    constexpr std::uint32_t kMaxInt = std::numeric_limits<gint>::max();
    return CapsPtr::adopt(gst_caps_new_simple(
        "audio/x-raw", "format", G_TYPE_STRING, gst_audio_format_to_string(format), "layout",
        G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
        static_cast<gint>(std::min(rate, kMaxInt)), "channels", G_TYPE_INT,
        static_cast<gint>(std::min(channels, kMaxInt)), nullptr));
}

Result<ElementPtr> audio_appsrc(std::string_view name, std::uint32_t channels,
                                std::uint64_t max_bytes) {
    // The rate is fixed at 48 kHz and the samples are 32-bit float little-endian; only the channel
    // count comes from the caller.
    constexpr std::uint32_t kRate = 48000;
    const CapsPtr caps = audio_caps(GST_AUDIO_FORMAT_F32LE, channels, kRate);
    QLOG_INFO(kTarget, "[GStreamer] {}: F32LE {}ch @ {}Hz", name, channels, kRate);
    // caps is held only for this call; the appsrc keeps its own reference.
    return live_appsrc(name, caps.get(), max_bytes);
}

Result<void> link_tee_src(GstElement* tee, GstElement* element) {
    // Each call requests a fresh pad from the tee's src_%u template, so each call adds one branch.
    auto tee_pad = GObjectPtr<GstPad>::adopt(gst_element_request_pad_simple(tee, "src_%u"));
    if (!tee_pad) return fail("Failed to request tee src pad");
    auto sink_pad = GObjectPtr<GstPad>::adopt(gst_element_get_static_pad(element, "sink"));
    // The downstream element must have a static pad named "sink".
    if (!sink_pad) return fail("Failed to get sink pad");
    const GstPadLinkReturn linked = gst_pad_link(tee_pad.get(), sink_pad.get());
    if (GST_PAD_LINK_FAILED(linked)) {
        return std::unexpected(
            gst_failure(fmt::format("Failed to link tee → {}", element_name(element)),
                        fmt::format("pad link failed: {}", gst_pad_link_get_name(linked))));
    }
    // Both pad references are dropped on return; the link stays between the pads.
    return {};
}

}  // namespace quinsely::capture::gstreamer
