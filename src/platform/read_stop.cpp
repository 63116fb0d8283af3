#include "platform/read_stop.hpp"

#include <utility>

namespace quinsely::platform {
namespace {

// Per thread, so one thread's stop never ends another's reads.
thread_local std::stop_token current_stop;

}  // namespace

ReadStopScope::ReadStopScope(std::stop_token stop)
    : previous_(std::exchange(current_stop, std::move(stop))) {}

ReadStopScope::~ReadStopScope() {
    current_stop = std::move(previous_);
}

std::stop_token ReadStopScope::current() {
    return current_stop;
}

}  // namespace quinsely::platform
