#include "server/RequestContext.h"

#include "server/ServerErrors.h"

namespace marquelle {

boost::asio::awaitable<void> RequestContext::send(MessageEnvelope envelope) const {
  if (!transport) {
    throw ClientTransportError(ClientTransportErrorCode::clientNotFound, clientID);
  }
  // Kept in a named variable before it is awaited (see async/BlockingWork.h).
  auto sending = transport->sendToClient(std::move(envelope), clientID);
  co_await std::move(sending);
}

std::shared_ptr<ClientStreamSink> RequestContext::streamSink() const {
  return transport ? transport->streamSink(clientID) : nullptr;
}

bool RequestContext::isConnected() const { return transport && transport->holdsClient(clientID); }

}  // namespace marquelle
