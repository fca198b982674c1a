// Hall addresses for mini-game (WebSocket) clients: the hall's port and IP hidden in a
// token, behind a domain from the configuration, the client's host name or the
// application's agent domain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"

namespace helper {

// Compiles the mini-game domain settings once; an invalid
// `login_accelerate_domain_suffix` is a start-up error.
runtime::Status InitMiniGameDomainConfig();

// Entries "domain/token", at least one. `host` is the host name the client reached us by.
std::vector<std::string> GetMiniGameHallAddrs(const gprotocol::UUID& guid, std::string_view host,
                                              std::string_view ip, std::uint16_t port,
                                              std::uint32_t appid);

// Tests: forget the compiled settings so the next call reads the configuration again.
void ResetMiniGameDomainConfigForTest();

}  // namespace helper
