// Applications the reader leaves alone for a while: one that lists more than
// the reader's bounds, or that stopped answering, is skipped for 30 s, twice
// as long each time it fails again right after its pause, so a hostile or
// frozen application costs a pass almost nothing while the others are read as
// usual. A late answer is load, not a fault: an application is taken for
// frozen only once its calls have timed out twice in a row, at least 1.5 s
// apart, with no answer between.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

namespace quinsely::platform::atspi {

class ApplicationPauses {
  public:
    static constexpr std::chrono::seconds kFirstPause{30};
    static constexpr std::chrono::seconds kLongestPause{16 * 60};
    // Timeouts in a row, and how long the application stayed silent between
    // the first and the last of them, that make a fault.
    static constexpr int kTimeoutsToPause = 2;
    static constexpr std::chrono::milliseconds kSilenceToPause{1500};

    explicit ApplicationPauses(std::shared_ptr<runtime::Clock> clock = runtime::real_clock());

    // Whether calls to the application (by its bus name) are skipped now.
    bool paused(const std::string& bus) const;
    // The application broke a bound; `why` goes to the log on its first pause.
    void failed(const std::string& bus, std::string_view why);
    // A call to it timed out; pauses it once it has been silent long enough.
    void timed_out(const std::string& bus);
    // A call to it was answered.
    void answered(const std::string& bus);
    // Forgets applications that have left the bus.
    void keep_only(const std::set<std::string>& buses);

    // The current pause of the application; zero when it is not paused (tests, log).
    runtime::Clock::Duration pause_of(const std::string& bus) const;

  private:
    struct Record {
        int timeouts = 0;
        std::optional<runtime::Clock::Instant> first_timeout;  // of those in a row
        runtime::Clock::Duration pause{0};
        std::optional<runtime::Clock::Instant> until;
        bool logged = false;
    };
    void pause(const std::string& bus, Record& record, std::string_view why);

    std::shared_ptr<runtime::Clock> clock_;
    std::map<std::string, Record> records_;
};

}  // namespace quinsely::platform::atspi
