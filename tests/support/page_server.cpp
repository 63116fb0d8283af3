#include "support/page_server.hpp"

#include <httplib.h>

#include <stdexcept>

namespace quinsely::testing {

PageServer::PageServer() : server_(std::make_unique<httplib::Server>()) {
    server_->set_keep_alive_max_count(1000);
    // Short, so that stopping does not wait for idle connections of a page.
    server_->set_keep_alive_timeout(1);
    server_->Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        auto found = pages_.find(request.path);
        if (found == pages_.end()) {
            response.status = 404;
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(found->second, "text/html; charset=utf-8");
    });
    server_->Post(R"(/report/([A-Za-z0-9_-]+))",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      const std::string name = request.matches[1];
                      {
                          std::lock_guard lock(mutex_);
                          reports_[name].push_back(request.body);
                          first_arrivals_.try_emplace(name, std::chrono::steady_clock::now());
                      }
                      arrived_.notify_all();
                      response.set_header("Access-Control-Allow-Origin", "*");
                      response.set_content("ok", "text/plain");
                  });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

PageServer::~PageServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string PageServer::origin(std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(port_);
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
    if (!arrived_.wait_for(lock, timeout, has_report)) return std::nullopt;
    auto& queue = reports_[name];
    std::string body = std::move(queue.front());
    queue.erase(queue.begin());
    return body;
}

std::optional<std::chrono::steady_clock::time_point> PageServer::first_arrival(
    const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = first_arrivals_.find(name);
    if (found == first_arrivals_.end()) return std::nullopt;
    return found->second;
}

}  // namespace quinsely::testing
