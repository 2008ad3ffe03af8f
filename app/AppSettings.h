#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/GuardSettings.h"
#include "server/ServerLimits.h"
#include "tls/TcpServerTls.h"

namespace qn {

// Key pair of the self-signed certificate: RSA 2048 or ECDSA P-256 (much cheaper handshakes).
enum class TqnSelfSignedKeyType { skRsa, skEc };

// What an operator chooses for one run of the server, whichever front end reads it (the
// window's controls or qnsmtpd's command line). Applied in full at every Start.
struct TqnAppSettings {
    int Port = 25;
    TqnServerTlsMode UseTLS = TqnServerTlsMode::stExplicitRequire;
    std::string MailBoxDir;
    std::string RelayDir;
    bool UseAuth = true;
    // AUTH PLAIN beside LOGIN, CRAM-MD5 and NTLM.
    bool OfferAuthPlain = false;
    // AUTH also before STARTTLS where TLS is offered (the server's PlainTextAuth); false: only
    // on secured connections.
    bool PlainTextAuth = true;
    // Addresses to listen on (IPv4 or IPv6 literals), all on Port. Empty: every IPv4 and IPv6
    // address when ListenOnAllAddresses (qnsmtpd; IPv4 alone where the system has no IPv6),
    // else the server's default, every IPv4 address (the window).
    std::vector<std::string> LocalBindings;
    bool ListenOnAllAddresses = false;
    std::int64_t MaxDataSize = -1;
    // Connection limits, time-outs and the output bound of the server.
    TqnServerLimits Limits;
    // A server guard slows failed logins down and locks guessing out (LoginDelay); its
    // connection check stays off, the connection limits are those of Limits.
    bool LoginGuard = false;
    TqnGuardLoginDelay LoginDelay;
    // EHLO offers PIPELINING and 8BITMIME (SIZE comes with MaxDataSize); false: no further
    // keywords, and MAIL and RCPT parameters are ignored.
    bool UseExtensions = true;
    // Lowest TLS version offered: 12 (TLS 1.2 and 1.3) or 13 (TLS 1.3 only).
    int TlsMinVersion = 12;
    TqnSelfSignedKeyType KeyType = TqnSelfSignedKeyType::skRsa;
    std::string HostName;
    // Behind a TCP load balancer: clients come only from ProxyFrom (comma-separated addresses
    // or networks), each with a PROXY header (v1 or v2) naming the client.
    bool ProxyProtocol = false;
    std::string ProxyFrom;
    // INI file of the local accounts; empty: no local accounts.
    std::string AccountsFile;
    // PEM files of the server certificate (the chain may follow it) and its private key;
    // both empty: a self-signed certificate made at the first handshake of the run.
    std::string CertFile;
    std::string KeyFile;
    // Further certificate and key files, each pair for the names in its certificate: a client
    // that asks for one of them (server name indication) gets that pair, any other the first.
    std::vector<std::pair<std::string, std::string>> MoreCertificates;
    // Worker threads the server keeps for its sessions (its MinThreadCount and MaxThreadCount);
    // 0 leaves the pool's own limits. A session that stores mail holds its worker while the
    // disk flushes, so fewer workers than busy sessions make the others wait.
    int Threads = 0;
    // Start makes the mailbox and relay folders and proves them writable, and fails naming the
    // folder and the system's reason (qnsmtpd: better than "listening" and a failure at the
    // first message); false: a folder that cannot be made shows up when mail is stored.
    bool CheckFoldersAtStart = false;
    // Without certificate files and with TLS on: the self-signed certificate is made at Start
    // and kept in the key folder for the next runs (qnsmtpd, whose clients may trust it once
    // for good); false: one made at the first handshake of each run and dropped at Stop.
    bool KeepSelfSignedCertificate = false;
};

// The user's home folder (the current folder when there is none).
std::string HomeDir();
// ~/QuarnMailBox/ and ~/QuarnMailBox/RelayQueue/: the folders both front ends start with.
std::string DefaultMailBoxDir();
std::string DefaultRelayDir();
// The sample accounts file shipped beside the program ("qnsmtpd.ini").
std::string DefaultAccountsFile();

// The address of the sample account (certificate subject).
inline constexpr const char* kSampleAccountEmail = "quarntester@example.com";

}  // namespace qn
