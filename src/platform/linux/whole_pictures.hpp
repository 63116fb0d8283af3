#pragma once

#include <gst/gst.h>

namespace quinsely::platform::linux_desktop {

// Drops every picture a source hands out that does not hold a whole frame
// of its caps (no memory, or less than its planes need) before anything
// converts it: a converter given such a buffer warns and passes on an
// unfilled picture, which would be recorded as a black frame. PipeWire's
// source does so with a buffer its stream took back during a renegotiation.
// Installed on the "src" pad of every source element of `pipeline`.
void keep_whole_pictures(GstElement* pipeline);

// Whether `buffer` holds a whole frame of the video `caps`.
bool is_whole_picture(GstBuffer* buffer, GstCaps* caps);

}  // namespace quinsely::platform::linux_desktop
