/*
 * Lets one SSL_CTX serve several certificates and builds issuer chains from a pool.
 * AttachServerIdentities stores the list in the context's ex-data and installs SelectIdentity,
 * which puts the matching identity on the connection's SSL only, leaving the shared context
 * unchanged. IssuerChain stands apart and returns pointers from the pool without taking
 * references.
 */
#include "tls/TlsServerIdentities.h"

#include <algorithm>
#include <memory>

#include <openssl/x509v3.h>

namespace qn {

namespace {

using TqnIdentityList = std::vector<TqnServerIdentity>;

// OpenSSL also calls this with null AData for contexts that never got a list; the unique_ptr then
// does nothing.
void FreeIdentities(void*, void* AData, CRYPTO_EX_DATA*, int, long, void*) {
    std::unique_ptr<TqnIdentityList> owned(static_cast<TqnIdentityList*>(AData));
}

// The context slot that holds the identities; allocated once for the process.
int IdentitySlot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeIdentities);
    return slot;
}

bool Matches(X509* ACertificate, const char* AName) {
    // Negative results are errors and count as no match.
    return ACertificate && X509_check_host(ACertificate, AName, 0, 0, nullptr) == 1;
}

// Runs once the client's hello has been read, before the server's certificate is chosen.
int SelectIdentity(SSL* ASsl, void*) {
    const char* name = SSL_get_servername(ASsl, TLSEXT_NAMETYPE_host_name);
    if (!name || *name == '\0') return 1;
    SSL_CTX* ctx = SSL_get_SSL_CTX(ASsl);
    if (Matches(SSL_CTX_get0_certificate(ctx), name)) return 1;
    const auto* identities = static_cast<const TqnIdentityList*>(SSL_CTX_get_ex_data(ctx, IdentitySlot()));
    if (!identities) return 1;
    for (const auto& identity : *identities) {
        if (!Matches(identity.Leaf.get(), name)) continue;
        // The SSL starts with the context's chain, which must go or it would be sent behind the
        // wrong leaf. Returning 0 aborts the handshake.
        if (SSL_use_certificate(ASsl, identity.Leaf.get()) != 1 || SSL_use_PrivateKey(ASsl, identity.Key.get()) != 1 ||
            SSL_clear_chain_certs(ASsl) != 1)
            return 0;
        for (const auto& extra : identity.Chain)
            if (SSL_add1_chain_cert(ASsl, extra.get()) != 1) return 0;
        return 1;
    }
    return 1;
}

}  // namespace

bool AttachServerIdentities(SSL_CTX* ACtx, std::vector<TqnServerIdentity> AIdentities) {
    const int slot = IdentitySlot();
    if (slot < 0) return false;
    auto owned = std::make_unique<TqnIdentityList>(std::move(AIdentities));
    if (SSL_CTX_set_ex_data(ACtx, slot, owned.get()) != 1) return false;
    // Only after the slot is set: on the earlier return the unique_ptr still frees the list.
    owned.release();  // the context frees it now
    SSL_CTX_set_cert_cb(ACtx, SelectIdentity, nullptr);
    return true;
}

std::vector<X509*> IssuerChain(X509* ALeaf, const std::vector<X509*>& APool, bool ASendRoot) {
    std::vector<X509*> chain;
    X509* current = ALeaf;
    while (current && X509_check_issued(current, current) != X509_V_OK) {
        X509* issuer = nullptr;
        for (X509* candidate : APool)
            if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK &&
                std::find(chain.begin(), chain.end(), candidate) == chain.end()) {
                issuer = candidate;
                break;
            }
        if (!issuer) break;
        // For leaf, intermediate and root this yields the intermediate, plus the root with
        // ASendRoot. Skipping certificates already in the chain keeps cross-signed ones from
        // looping.
        if (ASendRoot || X509_check_issued(issuer, issuer) != X509_V_OK) chain.push_back(issuer);
        current = issuer;
        if (X509_check_issued(issuer, issuer) == X509_V_OK) break;
    }
    return chain;
}

}  // namespace qn
