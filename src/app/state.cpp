/*
 * Copies the token out under its lock, giving none if poisoned.
 */
#include "app/state.hpp"

namespace quinsely {

std::optional<std::string> AppState::auth_token() {
    auto slot = token.lock();
    if (slot.poisoned()) return std::nullopt;
    return *slot;
}

}  // namespace quinsely
