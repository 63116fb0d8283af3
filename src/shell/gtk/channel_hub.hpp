// Mailboxes for the pages' binary channels. A page fetches one message at a
// time (a long poll); the agent keeps only the newest undelivered message per
// channel, so a page that reads slowly skips messages instead of making the
// agent queue them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quinsely::shell::gtk {

class ChannelHub {
  public:
    // Identifies a page's waiting request; the caller maps it to the request.
    using PollId = std::uint64_t;

    struct Delivery {
        PollId poll;
        std::vector<std::uint8_t> message;
    };

    struct PollOutcome {
        bool closed = false;  // the channel is closed: answer the poll as such
        std::optional<std::vector<std::uint8_t>> message;  // answer the poll now with this
        std::optional<PollId> superseded;  // an older poll of the same channel, to answer empty
    };

    // A window whose page may use channels.
    void open_window(const std::string& label);
    // The window is gone; returns the polls still waiting.
    std::vector<PollId> close_window(std::string_view label);
    // Another page was loaded into the window: the channels of the previous
    // one close. Returns the polls still waiting.
    std::vector<PollId> reset_page(std::string_view label);
    // The page closed one channel; returns its waiting poll.
    std::optional<PollId> close(std::string_view label, std::uint64_t channel);

    // Any thread. Keeps `message` as the channel's newest, dropping an older
    // undelivered one. True when a poll waits for it and no delivery has been
    // asked for yet: the caller then has `take_ready` run.
    Result<bool> send(std::string_view label, std::uint64_t channel,
                      std::span<const std::uint8_t> message);
    // A poll arrived from the page.
    PollOutcome poll(std::string_view label, std::uint64_t channel, PollId poll);
    // The waiting poll and the newest message of a channel, when it has both.
    std::optional<Delivery> take_ready(std::string_view label, std::uint64_t channel);

  private:
    struct Slot {
        std::optional<std::vector<std::uint8_t>> newest;
        std::optional<PollId> waiting;
        bool delivery_asked = false;
    };
    struct WindowChannels {
        std::map<std::uint64_t, Slot> open;
        std::set<std::uint64_t> closed;
    };
    static std::vector<PollId> close_all(WindowChannels& channels);

    std::mutex mutex_;
    std::map<std::string, WindowChannels, std::less<>> windows_;
};

}  // namespace quinsely::shell::gtk
