// Pictures of one captured X window, read from its own pixels (see
// `XWindowPixels`) at the stream's frame rate on a thread of its own.
//
// A hidden window (unmapped, minimised) keeps the pictures coming with the last
// pixels it showed and tells the stream once per hiding (`report_inactive`);
// a destroyed window ends the stream as content that is gone.
#pragma once

#include <memory>

#include "platform/desktop.hpp"
#include "platform/linux/stream_source.hpp"

namespace quinsely::platform::linux_desktop {

class XWindowFeed {
  public:
    // Fails when the window cannot be read (gone, or the server lacks Composite).
    static Result<std::unique_ptr<XWindowFeed>> start(const XCaptureArea& area,
                                                      const StreamConfiguration& config,
                                                      std::shared_ptr<StreamSink> sink);
    // Returns once the thread has ended: no delivery happens after it.
    ~XWindowFeed();

    class Pump;

  private:
    explicit XWindowFeed(std::unique_ptr<Pump> pump);
    std::unique_ptr<Pump> pump_;
};

}  // namespace quinsely::platform::linux_desktop
