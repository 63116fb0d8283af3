// Blocking HTTP GET for the updater: manifest and update downloads. Only
// HTTPS is spoken, plain HTTP only to the loopback host; redirects must stay
// on HTTPS. Bodies are kept in memory up to a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace quinsely::updater {

struct Fetched {
    long status = 0;
    std::vector<std::uint8_t> body;
};

// Called for each piece of body received: its length and the announced total
// length (none when the server did not say).
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// `url` as error texts show it: without query or fragment, which may carry
// access keys of a download link.
std::string shown_url(std::string_view url);

// Fails when `url` is neither HTTPS nor HTTP to the loopback host.
Result<void> check_fetchable(std::string_view url);

// Fetches `url`. Fails on a transport error, on a body over `max_bytes`, or
// when the URL is not fetchable; any HTTP status is a success here.
Result<Fetched> fetch(std::string_view url, std::size_t max_bytes,
                      const ChunkCallback& on_chunk = {});

}  // namespace quinsely::updater
