// How loud a source file's sound is, measured once per examined file: the
// gain that brings it to the ReplayGain reference loudness.
#pragma once

#include <ges/ges.h>

#include <optional>

namespace media_engine::detail {

// The ReplayGain track gain of the asset's sound, in dB (positive for quiet
// sources), from a pass over the whole file that decodes its sound and
// nothing else. Kept on the asset: a file examined again (rewritten,
// replaced) is a new asset and is measured again. None when the file has no
// sound or the pass fails.
std::optional<double> track_gain(GESUriClipAsset* asset);

// True when the file carries ReplayGain tags of its own (rgvolume plays those).
bool has_replaygain_tags(GESUriClipAsset* asset);

}  // namespace media_engine::detail
