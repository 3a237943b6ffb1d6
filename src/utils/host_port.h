#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvaren::utils {

// "host:port", with an IPv6 literal in brackets as in a URL ("[::1]:7100"); a host already in
// brackets keeps its own.
inline std::string HostPortText(std::string_view host, int64_t port) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace tolvaren::utils
