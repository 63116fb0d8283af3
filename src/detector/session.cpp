// NOT BUILT YET: placeholder until the detection work lands.
#include "detector/session.hpp"

namespace quinsely::detector {

std::shared_ptr<MonitoringSession> MonitoringSession::start(const shell::AppHandle&) {
    return std::make_shared<MonitoringSession>();
}

}  // namespace quinsely::detector
