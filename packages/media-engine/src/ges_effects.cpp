/*
 * Finds the URI clips of a GES timeline and attaches effects built from element descriptions,
 * reporting whether creating or adding the effect failed.
 */
#include "ges_effects.hpp"

namespace media_engine::detail {

std::vector<GObjectPtr<GESClip>> source_clips(GESTimeline* timeline) {
    std::vector<GObjectPtr<GESClip>> clips;
    for (const auto& layer : adopt_object_list<GESLayer>(ges_timeline_get_layers(timeline))) {
        for (auto& clip : adopt_object_list<GESClip>(ges_layer_get_clips(layer.get()))) {
            // The URI-clip check drops black clips and transitions.
            if (GES_IS_URI_CLIP(clip.get())) clips.push_back(std::move(clip));
        }
    }
    return clips;
}

EffectOutcome add_effect(GESClip* clip, const std::string& description) {
    auto effect = GObjectPtr<GESEffect>::adopt(ges_effect_new(description.c_str()));
    // A description that cannot be built into an effect yields null here.
    if (!effect) return EffectOutcome::NotCreated;
    if (!ges_container_add(GES_CONTAINER(clip), GES_TIMELINE_ELEMENT(effect.get())))
        return EffectOutcome::NotAdded;
    return EffectOutcome::Added;
}

}  // namespace media_engine::detail
