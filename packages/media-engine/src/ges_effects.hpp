// Effects on the clips of a GES timeline that play the source file.
#pragma once

#include <ges/ges.h>

#include <string>
#include <vector>

#include "media_engine/gobject_ptr.hpp"

namespace media_engine::detail {

// Every clip made from a media file (GESUriClip or derived), layer by layer in
// the editing services' order. Black clips and transitions are left out.
std::vector<GObjectPtr<GESClip>> source_clips(GESTimeline* timeline);

enum class EffectOutcome { Added, NotCreated, NotAdded };

// A new effect built from an element description, added on top of the clip's
// existing effects; each call makes an effect of its own.
EffectOutcome add_effect(GESClip* clip, const std::string& description);

}  // namespace media_engine::detail
