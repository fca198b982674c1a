// A Socket's transport over a connected TCP socket (accepted or dialled).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "gprotocol/transport.h"

namespace gprotocol {

std::unique_ptr<Transport> MakeTcpTransport(boost::asio::ip::tcp::socket sock);

// Peer address text of an endpoint: IPv4-mapped IPv6 as IPv4.
std::string AddressText(const boost::asio::ip::address& addr);

}  // namespace gprotocol
