/*
 * Owns libcurl's process-wide start-up and builds easy handles, header lists and a share handle
 * whose lock callbacks map each kind of shared data to its own mutex.
 */
#include "api/curl_handles.hpp"

#include <stdexcept>

namespace quinsely::api::curl {

void ensure_global_init() {
    // A function-local static runs exactly once even when threads race here,
    // which libcurl's own global init does not promise.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The result is cached, so after a failed init every later call throws again without retrying.
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl failed to start: ") +
                                 curl_easy_strerror(result));
    }
}

Easy make_easy() {
    ensure_global_init();
    // Hands back whatever curl_easy_init gives, null included.
    return Easy(curl_easy_init());
}

bool HeaderList::append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (!grown) return false;
    // On success the returned pointer is the head of the same list.
    list_.release();
    list_.reset(grown);
    return true;
}

Share::Share() {
    ensure_global_init();
    handle_ = curl_share_init();
    if (!handle_) throw std::runtime_error("curl_share_init failed");
    // The && chain stops at the first failing option. The user data is this, so the lock callbacks
    // reach this object's mutexes, which is why a Share cannot be copied.
    const bool ok =
        curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
        curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
        curl_share_setopt(handle_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
        // A throwing constructor runs no destructor, so the handle is cleaned up here.
        curl_share_cleanup(handle_);
        throw std::runtime_error("curl_share_setopt failed");
    }
}

Share::~Share() {
    curl_share_cleanup(handle_);
}

void Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The mutex is picked by the lock-data value; the access kind is ignored, so shared access
    // also locks exclusively.
    static_cast<Share*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void Share::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace quinsely::api::curl
