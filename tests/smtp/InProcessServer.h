#pragma once

#include <memory>
#include <string>

#include "smtp/SmtpServer.h"

namespace qn::smtptest {

// A TqnSmtpServer on a free loopback port with host name "mx.test" and the account
// alice / alice@mx.test; TLS connections get a self-signed test certificate.
class InProcessServer {
public:
    InProcessServer();
    ~InProcessServer();

    TqnSmtpServer& Server() { return *FServer; }
    // Starts on a free port (retried when another test takes it first); false on failure.
    bool Start();
    int Port() const { return FPort; }

private:
    std::unique_ptr<TqnSmtpServer> FServer;
    int FPort = 0;
};

}  // namespace qn::smtptest
