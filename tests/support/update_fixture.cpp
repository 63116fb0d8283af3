/*
 * Builds the update test fixtures: byte helpers, self-removing temporary folders, minisign key
 * pairs made by running the minisign tool, fake ELF programs, JSON manifests and an httplib server
 * on loopback. The server answers each GET from a path-to-answer map and counts requests per path.
 * The handler thread and the test thread share both maps under one mutex. The first listen takes a
 * free port, and a later start after stop binds that same port again, so URLs handed out earlier
 * stay valid.
 */
#include "support/update_fixture.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include "support/process.hpp"
#include "updater/manifest.hpp"

namespace quinsely::testing {
namespace {

const char* const kMinisign = "/usr/bin/minisign";

// A nonzero exit status records a fatal test failure with minisign's stderr and stdout, and
// returns from this helper only, not from the calling test.
void run_minisign(const std::vector<std::string>& args) {
    auto result = run_process(kMinisign, args);
    ASSERT_EQ(result.exit_status, 0) << "minisign failed: " << result.err << result.out;
}

std::string read_text(const std::filesystem::path& path) {
    auto bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A missing or unreadable file yields an empty vector, since the stream then reads nothing.
Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    // Truncation makes a shorter write leave no tail of the file's earlier contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
    // The process id plus a per-process counter keeps folder names apart within a run: the third
    // TempDir of process 4321 is quinsely-update-4321-2. The remove_all call clears a folder left
    // by an earlier process with the same id.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quinsely-update-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

MinisignKeys::MinisignKeys() {
    // -W makes the secret key without a password, so later signing needs no input.
    run_minisign({"-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s",
                  (dir_.path() / "key.sec").string()});
}

std::string MinisignKeys::public_key_base64() const {
    return base64(read_text(dir_.path() / "key.pub"));
}

std::string MinisignKeys::sign(const Bytes& data, const std::string& trusted_comment,
                               bool legacy) const {
    static std::atomic<int> counter{0};
    const auto file = dir_.path() / ("data-" + std::to_string(counter++));
    write_bytes(file, data);
    std::vector<std::string> args = {
        "-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return read_text(file.string() + ".minisig");
}

const MinisignKeys& trusted_keys() {
    // Function-local statics are made on first call and kept until exit. Being two separate
    // statics, the trusted and foreign pairs are different keys.
    static const MinisignKeys keys;
    return keys;
}

const MinisignKeys& foreign_keys() {
    static const MinisignKeys keys;
    return keys;
}

Bytes fake_program(std::string_view label) {
    // The first bytes of this test program: an ELF header of this machine.
    Bytes header(64);
    // Copies the first 64 bytes of the running executable, the size of a 64-bit ELF header, so the
    // fake matches this machine's class, byte order and architecture.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    self.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    header.insert(header.end(), label.begin(), label.end());
    return header;
}

std::string base64(std::string_view text) {
    // g_base64_encode returns a newly allocated string, which is copied into the result before
    // g_free releases it.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string result(encoded);
    g_free(encoded);
    return result;
}

std::string manifest_json(const std::string& version, const std::string& url,
                          const std::string& signature) {
    // The platforms object holds one entry, keyed by this build's platform_key(), so the updater
    // under test finds its own release in it.
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Test release"},
        {"pub_date", "2026-01-01T00:00:00Z"},
        {"platforms",
         {{std::string(updater::platform_key()), {{"url", url}, {"signature", signature}}}}}};
    return manifest.dump();
}

UpdateServer::UpdateServer() {
    listen();
}

UpdateServer::~UpdateServer() {
    stop();
}

void UpdateServer::listen() {
    server_ = std::make_unique<httplib::Server>();
    server_->set_keep_alive_max_count(1000);
    // Every GET path reaches this handler, and a path without an answer gets 404. The lock is held
    // only to count the request and copy the answer out, so serve can change the map while a
    // response is sent.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        Answer answer{404, "not found", "text/plain", ""};
        {
            std::lock_guard lock(mutex_);
            ++requests_[request.path];
            if (auto found = answers_.find(request.path); found != answers_.end()) {
                answer = found->second;
            }
        }
        response.status = answer.status;
        // The Location header is set only for answers that carry one, such as redirects.
        if (!answer.location.empty()) response.set_header("Location", answer.location);
        response.set_content(answer.body, answer.content_type);
    });
    // port_ stays 0 only until the first bind; after that, start rebinds the remembered port, and
    // a port taken meanwhile is a fatal assertion.
    if (port_ == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        ASSERT_TRUE(server_->bind_to_port("127.0.0.1", port_)) << "port " << port_ << " taken";
    }
    ASSERT_GT(port_, 0);
    // The thread captures the raw server pointer; stop joins it before reset frees the server.
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    // `stop` only takes effect once the accept loop runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void UpdateServer::stop() {
    // Returns at once when already stopped, so the destructor after an explicit stop does nothing
    // more.
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

void UpdateServer::start() {
    if (!server_) listen();
}

void UpdateServer::set_manifest(std::string json, int status) {
    serve("/desktop/latest.json", Answer{status, std::move(json), "application/json", ""});
}

void UpdateServer::serve(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    // A later answer for the same path replaces the earlier one.
    answers_[path] = std::move(answer);
}

void UpdateServer::serve(const std::string& path, const Bytes& bytes) {
    serve(path,
          Answer{200, std::string(bytes.begin(), bytes.end()), "application/octet-stream", ""});
}

std::string UpdateServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string UpdateServer::url(const std::string& path) const {
    // path is expected to start with "/", since no slash is added after the port.
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int UpdateServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = requests_.find(path);
    // A path never requested counts as zero.
    return found == requests_.end() ? 0 : found->second;
}

}  // namespace quinsely::testing
