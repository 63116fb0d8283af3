/*
 * Keeps a mailbox per channel, grouped by window and guarded by one mutex. A slot holds the newest
 * undelivered message, the id of the poll waiting for it, and whether a delivery has already been
 * asked for. `send` stores a message and tells the caller when to run `take_ready`. `poll` answers
 * at once or parks the poll. The closing calls hand back parked polls for the caller to answer.
 * Closed channel ids are kept per window until the window itself closes, so later sends fail and
 * later polls see the channel as closed.
 */
#include "shell/gtk/channel_hub.hpp"

namespace quinsely::shell::gtk {

void ChannelHub::open_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Creates an empty entry. Opening a window that is already known keeps its channels.
    windows_[label];
}

std::vector<ChannelHub::PollId> ChannelHub::close_all(WindowChannels& channels) {
    std::vector<PollId> waiting;
    for (auto& [id, slot] : channels.open) {
        if (slot.waiting) waiting.push_back(*slot.waiting);
        // Every open id is remembered as closed, so a late send to a page that has been replaced
        // fails instead of reopening the channel.
        channels.closed.insert(id);
    }
    channels.open.clear();
    return waiting;
}

std::vector<ChannelHub::PollId> ChannelHub::close_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return {};
    auto waiting = close_all(found->second);
    windows_.erase(found);
    return waiting;
}

std::vector<ChannelHub::PollId> ChannelHub::reset_page(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return {};
    return close_all(found->second);
}

std::optional<ChannelHub::PollId> ChannelHub::close(std::string_view label, std::uint64_t channel) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    auto& channels = found->second;
    // Recorded as closed even if the channel was never opened, so a message that arrives after the
    // close is refused.
    channels.closed.insert(channel);
    auto slot = channels.open.find(channel);
    if (slot == channels.open.end()) return std::nullopt;
    auto waiting = slot->second.waiting;
    channels.open.erase(slot);
    return waiting;
}

Result<bool> ChannelHub::send(std::string_view label, std::uint64_t channel,
                              std::span<const std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return fail("window not found: " + std::string(label));
    auto& channels = found->second;
    if (channels.closed.contains(channel)) {
        return fail("channel " + std::to_string(channel) + " is closed");
    }
    // A channel the page has not polled yet is opened by its first message.
    auto& slot = channels.open[channel];
    slot.newest.emplace(message.begin(), message.end());
    // Returns true only once per waiting poll. A send that comes before `take_ready` runs just
    // replaces the message, so at most one delivery is asked for per slot.
    if (!slot.waiting || slot.delivery_asked) return false;
    slot.delivery_asked = true;
    return true;
}

ChannelHub::PollOutcome ChannelHub::poll(std::string_view label, std::uint64_t channel,
                                         PollId poll) {
    std::lock_guard lock(mutex_);
    PollOutcome outcome;
    auto found = windows_.find(label);
    if (found == windows_.end() || found->second.closed.contains(channel)) {
        outcome.closed = true;
        return outcome;
    }
    // A poll on a channel that has not been seen before creates its slot.
    auto& slot = found->second.open[channel];
    outcome.superseded = slot.waiting;
    slot.waiting.reset();
    // Any earlier request is void once a new poll is here. The next `send` may ask for a delivery
    // again.
    slot.delivery_asked = false;
    if (slot.newest) {
        outcome.message = std::move(slot.newest);
        slot.newest.reset();
    } else {
        // Parked only when there is nothing to hand over at once.
        slot.waiting = poll;
    }
    return outcome;
}

std::optional<ChannelHub::Delivery> ChannelHub::take_ready(std::string_view label,
                                                           std::uint64_t channel) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::nullopt;
    auto slot = found->second.open.find(channel);
    if (slot == found->second.open.end()) return std::nullopt;
    auto& s = slot->second;
    // Cleared even when nothing is delivered, for example when a poll already took the message
    // between `send` and this call.
    s.delivery_asked = false;
    if (!s.waiting || !s.newest) return std::nullopt;
    Delivery delivery{*s.waiting, std::move(*s.newest)};
    s.waiting.reset();
    s.newest.reset();
    return delivery;
}

}  // namespace quinsely::shell::gtk
