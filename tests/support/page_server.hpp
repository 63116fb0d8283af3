// A local web server on 127.0.0.1 for pages shown in a real window: it serves
// fixed pages and collects what the pages post back to "/report/<name>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quinsely::testing {

// A self-signed certificate for one host name, made with openssl in a
// temporary folder that goes with it.
class SelfSignedCertificate {
  public:
    explicit SelfSignedCertificate(const std::string& host);
    ~SelfSignedCertificate();
    SelfSignedCertificate(const SelfSignedCertificate&) = delete;
    SelfSignedCertificate& operator=(const SelfSignedCertificate&) = delete;

    std::filesystem::path certificate() const { return dir_ / "cert.pem"; }
    std::filesystem::path key() const { return dir_ / "key.pem"; }

  private:
    std::filesystem::path dir_;
};

class PageServer {
  public:
    PageServer();  // listens on a free port
    // Serves over HTTPS with the certificate.
    explicit PageServer(const SelfSignedCertificate& certificate);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return port_; }
    // "http(s)://<host>:<port>"; another host name ("localhost") is another origin.
    std::string origin(std::string_view host = "127.0.0.1") const;
    // Serves `html` (text/html) at `path`.
    void page(std::string path, std::string html);
    // The first body posted to "/report/<name>" that was not taken yet; none
    // when nothing arrives within `timeout`.
    std::optional<std::string> wait_report(const std::string& name,
                                           std::chrono::milliseconds timeout);
    // When the first report of `name` arrived (for start-up measurements).
    std::optional<std::chrono::steady_clock::time_point> first_arrival(const std::string& name);

  private:
    void start();

    std::unique_ptr<httplib::Server> server_;
    bool secure_ = false;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, std::string, std::less<>> pages_;
    std::map<std::string, std::vector<std::string>, std::less<>> reports_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> first_arrivals_;
};

}  // namespace quinsely::testing
