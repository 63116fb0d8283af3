// The preview's managed state: at most one open preview at a time, worked on
// by the preview's own thread.
#pragma once

#include <optional>

#include "media_engine/preview.hpp"
#include "preview/worker.hpp"
#include "runtime/guarded.hpp"

namespace quinsely::preview {

struct PreviewState {
    PreviewState() {
        // The session's timelines are dropped on the thread that built them.
        worker.set_last([this] { session.lock()->reset(); });
    }

    // The open preview, none when no preview is open. Touched only on the
    // worker's thread; held for a whole seek, audio snippet or stop.
    runtime::Guarded<std::optional<media_engine::preview::PreviewSession>> session;
    // Declared last: ends (dropping the session) before the slot goes.
    PreviewWorker worker;
};

}  // namespace quinsely::preview
