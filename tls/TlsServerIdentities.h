#pragma once

#include <vector>

#include <openssl/ssl.h>

#include "crypto/OpenSslTypes.h"

namespace qn {

// One further identity of a server's credentials: a certificate, its private key and chain.
// Fixed once attached to a context, then read by any handshake thread without a lock.
struct TqnServerIdentity {
    X509Ptr Leaf;
    EvpPkeyPtr Key;
    std::vector<X509Ptr> Chain;
};

// Hands AIdentities to ACtx, which frees them with itself, and makes every handshake of the
// context serve the first certificate whose names match the server name the client asks for:
// the context's own certificate first, then the identities in order. A client that names
// none of them, or no name at all, gets the context's own. False when ACtx refuses them.
bool AttachServerIdentities(SSL_CTX* ACtx, std::vector<TqnServerIdentity> AIdentities);

// The chain of ALeaf out of APool: the issuer of ALeaf, then its issuer, and so on, each
// certificate once; a self-signed root only with ASendRoot.
std::vector<X509*> IssuerChain(X509* ALeaf, const std::vector<X509*>& APool, bool ASendRoot);

}  // namespace qn
