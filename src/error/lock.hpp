// Turning a poisoned `Guarded` lock into the agent's error.
#pragma once

#include <optional>

#include "error/error.hpp"
#include "runtime/guarded.hpp"

namespace quinsely {

// The lock, or "poisoned lock: another task failed inside" (the lock released).
template <class T>
Result<typename runtime::Guarded<T>::Lock> lock_or_error(runtime::Guarded<T>& guarded) {
    auto lock = guarded.lock();
    if (lock.poisoned()) {
        lock.unlock();
        return std::unexpected(Error::poisoned_lock());
    }
    return lock;
}

}  // namespace quinsely
