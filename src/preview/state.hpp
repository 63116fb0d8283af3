// The preview's managed state. NOT BUILT YET: the preview work adds the
// session slot.
#pragma once

namespace quinsely::preview {

class PreviewState {};

}  // namespace quinsely::preview
