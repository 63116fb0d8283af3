// A value behind a mutex that becomes poisoned when a holder leaves its scope
// by an exception, so later holders can tell that another task failed inside.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace quinsely::runtime {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        explicit Lock(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_ = true;
            }
        }

        // True when an earlier holder left by an exception. The value is still
        // handed out: the caller decides between failing and reading it as empty.
        bool poisoned() const { return owner_->poisoned_; }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }
        // Releases the mutex early (after this the value must not be touched).
        void unlock() { lock_.unlock(); }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    Lock lock() { return Lock(*this); }

    // Marks the value poisoned as if a holder had failed inside (for tests and
    // for holders that catch their own failures).
    void poison() {
        std::lock_guard guard(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace quinsely::runtime
