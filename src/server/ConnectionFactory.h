#pragma once

// Internal to the server library: how the WebSocket server turns an accepted socket into a
// connection. Kept apart so that only the files that accept or run connections see Asio's socket.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "server/ClientConnection.h"

namespace boost::asio::ssl {
class context;
}

namespace marquelle {

// `tls` null makes a plain WebSocket connection.
std::shared_ptr<ClientConnection> makeClientConnection(boost::asio::ip::tcp::socket socket,
                                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                                       ClientConnection::Identity identity,
                                                       std::shared_ptr<RequestCorrelator> correlator,
                                                       std::weak_ptr<ClientConnectionDelegate> delegate);

}  // namespace marquelle
