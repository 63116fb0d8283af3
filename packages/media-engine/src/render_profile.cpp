// Encoding profiles of the export formats and the hardware H.264 probe.
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <array>
#include <optional>

#include "logging/log.hpp"
#include "media_engine/render.hpp"

namespace media_engine::render {
namespace {

// Log target for the encoder-choice messages in has_hw_h264_encoder.
constexpr const char* kTarget = "media_engine::render";
// This one name serves three roles: the factory that is looked up, the preset name given to
// encodebin, and the structure name in the element-properties map.
constexpr const char* kSoftwareH264 = "x264enc";

using EncodingProfilePtr = GObjectPtr<GstEncodingProfile>;
using CapsPtr = MiniObjectPtr<GstCaps>;

CapsPtr caps_of(const char* description) {
    return CapsPtr::adopt(gst_caps_from_string(description));
}

EncodingProfilePtr video_profile(const char* caps) {
    // The caps go in without transfer, so the temporary caps pointer drops its own reference once
    // the call returns.
    return EncodingProfilePtr::adopt(GST_ENCODING_PROFILE(
        gst_encoding_video_profile_new(caps_of(caps).get(), nullptr, nullptr, 0)));
}

EncodingProfilePtr audio_profile(const char* caps) {
    return EncodingProfilePtr::adopt(GST_ENCODING_PROFILE(
        gst_encoding_audio_profile_new(caps_of(caps).get(), nullptr, nullptr, 0)));
}

// The speed preset as the encoder's own enumeration value: a structure field
// given as text would not be accepted by the enum property.
std::optional<GValue> speed_preset_value(const std::string& nick) {
    // The encoder class can only be inspected once the plugin is loaded, which is what registers
    // its element type.
    auto factory = GObjectPtr<GstElementFactory>::adopt(gst_element_factory_find(kSoftwareH264));
    if (!factory) return std::nullopt;
    auto loaded = GObjectPtr<GstPluginFeature>::adopt(
        gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
    if (!loaded) return std::nullopt;
    const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get()));
    // The class reference lets the property specs be read; it is released on the one path out of
    // the function.
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
    std::optional<GValue> value;
    GParamSpec* spec = g_object_class_find_property(klass, "speed-preset");
    // A missing property, a property that is not an enum, or an unknown nick leaves the result
    // empty.
    if (spec && G_IS_PARAM_SPEC_ENUM(spec)) {
        if (const GEnumValue* entry =
                g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, nick.c_str())) {
            value = GValue G_VALUE_INIT;
            // The value keeps the property's exact enum type, which the encoder's property setter
            // requires.
            g_value_init(&*value, spec->value_type);
            g_value_set_enum(&*value, entry->value);
        }
    }
    g_type_class_unref(klass);
    return value;
}

// Software H.264: the profile's preset name is the encoder factory that
// encodebin must use, and the speed goes in as that encoder's property.
void use_software_h264(GstEncodingProfile* video, bool final_quality) {
    gst_encoding_profile_set_preset_name(video, kSoftwareH264);
    auto speed = speed_preset_value(software_h264_speed_preset(final_quality));
    // Without a speed, no property map is set at all, so the encoder keeps its defaults and CABAC
    // and 8x8 are not forced either.
    if (!speed) return;
    GstStructure* settings = gst_structure_new_empty(kSoftwareH264);
    // The structure takes over the value's contents, so it is not unset here.
    gst_structure_take_value(settings, "speed-preset", &*speed);
    // The fast presets switch off the tools that make a stream High profile
    // (the encoder then writes Constrained Baseline whatever the caps ask);
    // the 8x8 transform and CABAC are turned back on at every speed.
    gst_structure_set(settings, "dct8x8", G_TYPE_BOOLEAN, TRUE, "cabac", G_TYPE_BOOLEAN, TRUE,
                      nullptr);
    // The map is a list of structures, each named after the factory whose elements receive its
    // fields as properties.
    GValue entry = G_VALUE_INIT;
    g_value_init(&entry, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&entry, settings);
    GValue map = G_VALUE_INIT;
    g_value_init(&map, GST_TYPE_LIST);
    gst_value_list_append_and_take_value(&map, &entry);
    GstStructure* properties = gst_structure_new_empty("element-properties-map");
    gst_structure_take_value(properties, "map", &map);
    // The profile takes ownership of the properties structure.
    gst_encoding_profile_set_element_properties(video, properties);
}

}  // namespace

bool has_video(ExportFormat format) {
    // OggOpus is the only audio-only format: build_render_pipeline strips the video tracks exactly
    // when this returns false.
    return format != ExportFormat::OggOpus;
}

std::string software_h264_speed_preset(bool final_quality) {
    // With final_quality true the preset is "medium"; otherwise it is "ultrafast".
    return final_quality ? "medium" : "ultrafast";
}

bool has_hw_h264_encoder() {
    // The static is computed once per process, so the choice is logged only once.
    static const bool available = [] {
        constexpr std::array kHardware = {"vtenc_h264", "vaapih264enc", "nvh264enc"};
        for (const char* name : kHardware) {
            // Only registry presence is checked, and the first factory found in list order wins.
            if (GObjectPtr<GstElementFactory>::adopt(gst_element_factory_find(name))) {
                QLOG_INFO(kTarget, "[media-engine] Using HW H.264 encoder: {}", name);
                return true;
            }
        }
        // Reached when none of the three hardware factories is registered.
        QLOG_INFO(kTarget, "[media-engine] Using software H.264 encoder: {}", kSoftwareH264);
        return false;
    }();
    return available;
}

GObjectPtr<GstEncodingContainerProfile> encoding_profile(ExportFormat format, bool final_quality) {
    struct Layout {
        const char* container;
        const char* video;  // null: audio only
        const char* audio;
    };
    // Value-initialised so video stays null unless a case sets it.
    Layout layout{};
    switch (format) {
        case ExportFormat::Mp4:
            // High profile is requested here; the software path turns CABAC and 8x8 back on so
            // x264 can meet it.
            layout = {"video/quicktime, variant=(string)iso", "video/x-h264, profile=(string)high",
                      "audio/mpeg, mpegversion=(int)4"};
            break;
        case ExportFormat::Matroska:
            layout = {"video/x-matroska", "video/x-vp9", "audio/x-opus"};
            break;
        case ExportFormat::OggOpus:
            layout = {"audio/ogg", nullptr, "audio/x-opus"};
            break;
    }
    auto container =
        GObjectPtr<GstEncodingContainerProfile>::adopt(gst_encoding_container_profile_new(
            "edl-render", nullptr, caps_of(layout.container).get(), nullptr));
    if (layout.video) {
        auto video = video_profile(layout.video);
        // With a hardware encoder present, no preset is set and encodebin picks an encoder that
        // matches the caps.
        if (format == ExportFormat::Mp4 && !has_hw_h264_encoder()) {
            use_software_h264(video.get(), final_quality);
        }
        // release hands this reference over to the container.
        gst_encoding_container_profile_add_profile(container.get(), video.release());
    }
    // Every format carries an audio stream, added after the video one.
    gst_encoding_container_profile_add_profile(container.get(),
                                               audio_profile(layout.audio).release());
    return container;
}

}  // namespace media_engine::render
