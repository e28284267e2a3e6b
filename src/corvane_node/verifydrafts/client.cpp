/*
 * Builds the client for the QUIC wire here, once for every includer.
 */
#include "corvane_node/verifydrafts/client.hpp"

#include "corvane_node/verifydrafts/client_impl.hpp"

namespace corvane_node::verifydrafts {

template class VerifyDraftsClient<QuicVerifyWire>;

}  // namespace corvane_node::verifydrafts
