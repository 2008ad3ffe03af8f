// The peer of starttls-load: a bare OpenSSL SMTP responder on T threads, each a blocking
// accept loop on one shared listening socket. It speaks just the exchange the load client
// makes (220, EHLO with STARTTLS, STARTTLS, handshake, EHLO, MAIL, RCPT, DATA, QUIT) and
// stores every message as qnsmtpd does (new file, fsync, name without overwriting, folder
// fsync), so the two differ only in the server around the same handshakes and bytes.
//
//   tls-smtp-peer --cert PEM --key PEM --threads T --dir FOLDER [--port P] [--tls12] [--resume]
// Prints "port <n>" once it listens; runs until killed.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/LoadSocket.h"

namespace {

std::atomic<unsigned> gCounter{0};

bool Store(const std::string& AFolder, const std::string& AData) {
    if (AFolder.empty()) return true;
    const unsigned n = ++gCounter;
    char name[64];
    std::snprintf(name, sizeof name, "/.peer-%u.tmp", n);
    const std::string temp = AFolder + name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, AData.data(), AData.size()) == static_cast<ssize_t>(AData.size()) && ::fsync(fd) == 0;
    ::close(fd);
    std::snprintf(name, sizeof name, "/MAIL%08u.MSG", n);
    ok = ok && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, (AFolder + name).c_str(), RENAME_NOREPLACE) == 0;
    const int dir = ::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    return ok;
}

void Serve(int AFd, SSL_CTX* AContext, const std::string& AFolder) {
    qnload::SmtpLink link;
    link.Adopt(AFd);
    qnload::SetTimeouts(AFd, 60);
    std::string line, data;
    if (!link.Send("220 peer ready\r\n")) return;
    while (link.ReadLine(line)) {
        const std::string verb = line.substr(0, 4);
        if (verb == "EHLO") {
            if (!link.Send(link.Ssl() ? "250-peer\r\n250 8BITMIME\r\n" : "250-peer\r\n250 STARTTLS\r\n")) return;
        } else if (verb == "STAR") {
            if (!link.Send("220 go ahead\r\n") || !link.StartTlsServer(AContext)) return;
        } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
            if (!link.Send("250 OK\r\n")) return;
        } else if (verb == "DATA") {
            if (!link.Send("354 go on\r\n") || !link.ReadUntilEndOfData(data)) return;
            if (!link.Send(Store(AFolder, data) ? "250 OK\r\n" : "451 not stored\r\n")) return;
        } else if (verb == "QUIT") {
            link.Send("221 bye\r\n");
            return;
        } else if (!link.Send("500 unknown\r\n")) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cert = qnload::TextOption(argc, argv, "--cert", "");
    const std::string key = qnload::TextOption(argc, argv, "--key", "");
    const std::string folder = qnload::TextOption(argc, argv, "--dir", "");
    const long threads = qnload::Option(argc, argv, "--threads", 5);
    const int port = static_cast<int>(qnload::Option(argc, argv, "--port", 0));
    if (cert.empty() || key.empty() || threads <= 0) {
        std::fprintf(stderr, "usage: %s --cert PEM --key PEM --threads T --dir FOLDER [--port P] [--resume]\n", argv[0]);
        return 2;
    }
    qnload::RaiseDescriptorLimit(4096);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    if (qnload::Flag(argc, argv, "--tls12")) SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    if (qnload::Flag(argc, argv, "--resume")) {
        SSL_CTX_set_session_id_context(context, reinterpret_cast<const unsigned char*>("peer"), 4);
    } else {
        // As the server under test: no session cache, no tickets, every handshake a full one.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(context, 0);
    }
    if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "tls-smtp-peer: cannot load %s / %s\n", cert.c_str(), key.c_str());
        return 1;
    }
    if (!folder.empty()) ::mkdir(folder.c_str(), 0777);
    const int listener = qnload::ListenLoopback(port, 1024);
    if (listener < 0) {
        std::perror("tls-smtp-peer: listen");
        return 1;
    }
    std::printf("port %d\n", qnload::LocalPort(listener));
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (long t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
                    return;
                }
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Serve(fd, context, folder);  // the link closes fd
            }
        });
    }
    for (auto& worker : workers) worker.join();
    return 0;
}
