// The editing services' asset of a source file, as the file is now.
//
// The editing services keep one asset per URI for the life of the process.
// A file rewritten at the same path (a recording downloaded again) would go
// on being played from what was discovered about the old bytes, so every
// asset handed out here carries the identity of the file it was examined
// from, and a changed file is examined again.
#pragma once

#include <ges/ges.h>

#include <string>

#include "media_engine/gobject_ptr.hpp"
#include "media_engine/source_identity.hpp"

namespace media_engine::detail {

// The asset for `uri`, reloaded first when the local file behind it
// (`source_path`, or the file the URI names) has another identity than when
// the cached asset was examined. Remote URIs are taken from the cache as they
// are. On failure: null, with `error` set by the editing services.
GObjectPtr<GESUriClipAsset> request_current_asset(const std::string& source_path,
                                                  const std::string& uri, GError** error);

}  // namespace media_engine::detail
