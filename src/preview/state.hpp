// The preview's managed state: at most one open preview at a time.
#pragma once

#include <optional>

#include "media_engine/preview.hpp"
#include "runtime/guarded.hpp"

namespace quinsely::preview {

struct PreviewState {
    // The open preview, none when no preview is open. Held for a whole
    // seek, audio snippet or stop, so the commands run one after another.
    runtime::Guarded<std::optional<media_engine::preview::PreviewSession>> session;
};

}  // namespace quinsely::preview
