/*
 * Keeps a socket's remote and local endpoints as separate fields, which WritePack joins into text.
 */
#pragma once

#include <cstdint>
#include <string>

#include "protocol/types/profile/abstract.h"

namespace tolvaren::profile {

// A socket the transaction opened.
class Socket final : public DataContent {
  public:
    DataTypeId Type() const override { return DataSocket; }
    void WritePack(const DataType& data, base::Writer& out) const override;

    std::string Host;
    // Filled from the entry's "port" key, not "host_port".
    int64_t HostPort = 0;
    int64_t LocalPort = 0;
};

}  // namespace tolvaren::profile
