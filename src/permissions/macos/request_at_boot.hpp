// NOT BUILT YET: the permission requests arrive with the permissions work.
// Start-up already calls this at the right moment, so replacing this file (and
// its .cpp) is all that is needed.
#pragma once

namespace quinsely::permissions::macos {

// Will ask for the microphone when it was never decided; does nothing yet.
void request_at_boot();

}  // namespace quinsely::permissions::macos
