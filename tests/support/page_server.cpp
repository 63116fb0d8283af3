/*
 * Runs a cpp-httplib server, plain or TLS, on a background thread bound to a free port of
 * 127.0.0.1. GET requests are answered from `pages_`. POSTs to /report/<name> queue their bodies
 * per name and wake wait_report through the condition variable. The three maps are shared between
 * the server's handler threads and the test thread under one mutex. Constructing starts serving;
 * destroying stops the server and joins its thread.
 */
#include "support/page_server.hpp"

#include <httplib.h>

#include <stdlib.h>

#include <stdexcept>

#include "support/process.hpp"

namespace quinsely::testing {

SelfSignedCertificate::SelfSignedCertificate(const std::string& host) {
    // mkdtemp fills in the XXXXXX in place, giving a fresh folder that the destructor removes.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quinsely-cert-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    dir_ = pattern;
    // -nodes leaves the key unencrypted. The subjectAltName names the host, since TLS clients
    // match names against it.
    const auto made = run_process(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                             "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-keyout",
                             key().string(), "-out", certificate().string()});
    if (made.exit_status != 0) throw std::runtime_error("openssl failed: " + made.err);
}

SelfSignedCertificate::~SelfSignedCertificate() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ec);
}

PageServer::PageServer() : server_(std::make_unique<httplib::Server>()) {
    start();
}

PageServer::PageServer(const SelfSignedCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.certificate().c_str(),
                                                   certificate.key().c_str())),
      secure_(true) {
    // is_valid() is false when the certificate or key could not be loaded.
    if (!server_->is_valid()) throw std::runtime_error("cannot load the certificate");
    start();
}

void PageServer::start() {
    server_->set_keep_alive_max_count(1000);
    // Short, so that stopping does not wait for idle connections of a page.
    server_->set_keep_alive_timeout(1);
    // Any path is matched, then looked up exactly in `pages_`; unknown paths get 404.
    server_->Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        auto found = pages_.find(request.path);
        if (found == pages_.end()) {
            response.status = 404;
            return;
        }
        // no-store makes every load fetch the page as it is now.
        response.set_header("Cache-Control", "no-store");
        response.set_content(found->second, "text/html; charset=utf-8");
    });
    // Report names are limited to letters, digits, '_' and '-'.
    server_->Post(R"(/report/([A-Za-z0-9_-]+))",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      const std::string name = request.matches[1];
                      {
                          std::lock_guard lock(mutex_);
                          reports_[name].push_back(request.body);
                          // try_emplace keeps the earliest time; later reports of the name never
                          // move it.
                          first_arrivals_.try_emplace(name, std::chrono::steady_clock::now());
                      }
                      // The lock is released before waking waiters, so they can take it at once.
                      arrived_.notify_all();
                      response.set_header("Access-Control-Allow-Origin", "*");
                      response.set_content("ok", "text/plain");
                  });
    // Binds to a port the system picks; a result of zero or less means no socket.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    // listen_after_bind blocks in the thread until stop() is called.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

PageServer::~PageServer() {
    // stop() makes listen_after_bind return, so the join cannot hang.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string PageServer::origin(std::string_view host) const {
    return (secure_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

void PageServer::page(std::string path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[std::move(path)] = std::move(html);
}

std::optional<std::string> PageServer::wait_report(const std::string& name,
                                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto has_report = [&] {
        auto found = reports_.find(name);
        return found != reports_.end() && !found->second.empty();
    };
    // The predicate is rechecked after each wake-up, so a timeout reports none only when no report
    // is queued.
    if (!arrived_.wait_for(lock, timeout, has_report)) return std::nullopt;
    auto& queue = reports_[name];
    // Reports are taken oldest first; each body is returned once.
    std::string body = std::move(queue.front());
    queue.erase(queue.begin());
    return body;
}

// Still answers after wait_report has taken the report, since the time is kept apart.
std::optional<std::chrono::steady_clock::time_point> PageServer::first_arrival(
    const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = first_arrivals_.find(name);
    if (found == first_arrivals_.end()) return std::nullopt;
    return found->second;
}

}  // namespace quinsely::testing
