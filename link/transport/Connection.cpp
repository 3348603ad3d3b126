/*
 * Forwards the public connection interface to a shared `ConnectionImpl`, which keeps the socket
 * and TLS work out of the public class. Both `create` overloads build an outgoing implementation
 * and wrap it in a handle, and the end of that handle ends the connection.
 */
#include "link/transport/Connection.hpp"

#include "link/transport/ConnectionImpl.hpp"

namespace ambrix {

ClientTls::ClientTls(const LinkParameters& parameters)
    : context_(std::make_shared<TlsContext>(TlsContext::Role::client, parameters)) {}

std::shared_ptr<Connection> Connection::create(std::string host, std::uint16_t port,
                                               const LinkParameters& parameters) {
  return ConnectionImpl::handle(ConnectionImpl::outgoing(std::move(host), port, parameters));
}

std::shared_ptr<Connection> Connection::create(std::string host, std::uint16_t port,
                                               const LinkParameters& parameters, const ClientTls& tls) {
  // Passes on the context already built in `ClientTls` together with `parameters`, so both must
  // stem from the same settings; the other overload has no context to give.
  return ConnectionImpl::handle(ConnectionImpl::outgoing(std::move(host), port, parameters, tls.context_));
}

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

// Releasing `impl_` alone would not stop an implementation that is still referenced elsewhere, so
// it is told explicitly.
Connection::~Connection() { impl_->abandon(); }

void Connection::setStateHandler(StateHandler handler) { impl_->setStateHandler(std::move(handler)); }
void Connection::start(EventQueue& queue) { impl_->start(queue); }
void Connection::cancel() { impl_->cancel(); }
Connection::State Connection::state() const { return impl_->state(); }
std::string Connection::remoteEndpoint() const { return impl_->remoteEndpoint(); }

void Connection::receive(std::size_t length, ReceiveCompletion completion) {
  impl_->receive(length, std::move(completion));
}

void Connection::send(std::vector<std::uint8_t> bytes, SendCompletion completion) {
  impl_->send(std::move(bytes), std::move(completion));
}

void Connection::setServiceClass(ServiceClass serviceClass) {
  impl_->setServiceClass(serviceClass);
}

int Connection::lendReads() { return impl_->lendReads(); }
bool Connection::readNow() { return impl_->readNow(); }
void Connection::returnReads(bool done) { impl_->returnReads(done); }

}  // namespace ambrix
