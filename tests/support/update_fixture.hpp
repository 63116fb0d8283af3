// Update fixtures: a throwaway minisign key pair that signs with the real
// `minisign` tool, fake program files, and a loopback HTTP server standing in
// for the update endpoint and its downloads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quinsely::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);
Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);

// A fresh folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A minisign key pair made for one test (no password).
class MinisignKeys {
  public:
    MinisignKeys();
    // The public-key file as Base64 text, as the updater settings carry it.
    std::string public_key_base64() const;
    // The signature file of `data` made by `minisign -S` (prehashed; with
    // `legacy`, the legacy form of `-l`).
    std::string sign(const Bytes& data, const std::string& trusted_comment = "quinsely test",
                     bool legacy = false) const;

  private:
    TempDir dir_;
};

// Two key pairs per test program, made on first use: the one the updater
// under test trusts and a foreign one.
const MinisignKeys& trusted_keys();
const MinisignKeys& foreign_keys();

// An ELF executable header of this machine followed by `label`: what the
// updater accepts as a program.
Bytes fake_program(std::string_view label);

// Base64 of `text` (the form update manifests carry signatures in).
std::string base64(std::string_view text);

// A manifest naming one download for this build's platform key.
std::string manifest_json(const std::string& version, const std::string& url,
                          const std::string& signature);

// GET-only HTTP server on 127.0.0.1. The manifest lives at
// "/desktop/latest.json", downloads at any other path set with `serve`.
class UpdateServer {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/octet-stream";
        std::string location;  // for redirects
    };

    // Listens at once on a free port.
    UpdateServer();
    ~UpdateServer();

    void set_manifest(std::string json, int status = 200);
    void serve(const std::string& path, Answer answer);
    void serve(const std::string& path, const Bytes& bytes);

    // Stops listening (connections are refused) / listens again on the same port.
    void stop();
    void start();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/": the origin an app configuration is made from.
    std::string origin() const;
    std::string url(const std::string& path) const;
    std::string endpoint() const { return url("/desktop/latest.json"); }
    int requests(const std::string& path) const;

  private:
    void listen();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> requests_;
};

}  // namespace quinsely::testing
