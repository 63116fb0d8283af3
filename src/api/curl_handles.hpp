// Owning wrappers for libcurl handles. Only HTTP code includes this header.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace quinsely::api::curl {

// Initialises libcurl for the process once; safe to call from any thread.
// Throws when libcurl cannot start (a programming error at this level).
void ensure_global_init();

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
// A new easy handle; null when libcurl is out of memory.
Easy make_easy();

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A request's extra header lines ("Name: value").
class HeaderList {
  public:
    // False when libcurl cannot store the line.
    bool append(const std::string& line);
    curl_slist* get() const { return list_.get(); }

  private:
    std::unique_ptr<curl_slist, HeaderListDeleter> list_;
};

// DNS and TLS-session caches shared by every easy handle that uses it, with the
// locking libcurl asks for. Easy handles attached to it must be detached or
// cleaned up before it goes.
class Share {
  public:
    // Throws std::runtime_error when libcurl cannot build the share.
    Share();
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    CURLSH* get() const { return handle_; }

  private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* handle_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace quinsely::api::curl
