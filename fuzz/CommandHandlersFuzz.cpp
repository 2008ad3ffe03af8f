// libFuzzer target for the three data handlers of the command server: the input is cut into
// reads at fuzzer-chosen points and fed through one pass per read, as a connection does.
// Build (after a normal build of the libraries in build-dir):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/CommandHandlersFuzz.cpp \
//     build-dir/command/libqn_command.a build-dir/tls/libqn_tls.a build-dir/crypto/libqn_crypto.a \
//     build-dir/server/libqn_server.a build-dir/net/libqn_net.a build-dir/mail/libqn_mail.a \
//     build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "command/TcpCommandServer.h"

namespace {

void Check(bool ACondition) {
    if (!ACondition) std::abort();
}

struct NullInfo : qn::TqnTcpCommandInfo {
    NullInfo() : TqnTcpCommandInfo("X") {}
    void Execute(qn::TqnCommandConnection*, qn::TqnTcpCommandParams&) override {}
};

qn::TqnTcpCommandServer& Server() {
    static qn::TqnTcpCommandServer server;
    return server;
}

}  // namespace

// Layout: byte 0 picks the handler and the limit, byte 1 the read size; the rest is received.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 2) return 0;
    const int kind = AData[0] % 3;
    const std::int64_t maxDataSize = (AData[0] / 3) % 4 == 0 ? -1 : (AData[0] / 3) * 4;
    const std::size_t step = AData[1] % 16 + 1;
    std::string_view input(reinterpret_cast<const char*>(AData + 2), ASize - 2);

    std::unique_ptr<qn::TqnProcessDataHandler> handler;
    if (kind == 0)
        handler = std::make_unique<qn::TqnProcessCommandHandler>(&Server());
    else if (kind == 1)
        handler = std::make_unique<qn::TqnProcessLineHandler>(&Server(), std::make_unique<NullInfo>());
    else
        handler = std::make_unique<qn::TqnProcessMultiLineHandler>(&Server(), std::make_unique<NullInfo>());
    handler->OnProcess = [](qn::TqnCommandConnection*, qn::TqnProcessDataContext&) {};

    while (!input.empty()) {
        const auto piece = input.substr(0, step);
        input.remove_prefix(piece.size());
        const bool drainingBefore = handler->SizeExceeded();
        handler->Buffer().Write(piece);
        auto context = handler->ProcessData(maxDataSize);
        auto& buffer = handler->Buffer();
        Check(buffer.Position() == buffer.Size());
        // While an over-long unit drains, only the bytes needed to see its end stay.
        if (drainingBefore && kind != 0) Check(buffer.Size() <= (kind == 1 ? 2 : 5));
        if (context->Complete) {
            if (kind != 0) Check(buffer.Size() == 0);
            if (auto* block = dynamic_cast<qn::TqnProcessMultiLineContext*>(context.get()))
                for (const auto& line : block->Lines) Check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
            try {
                handler->DispatchContext(context.get());
            } catch (const qn::EqnMaxDataSizeError&) {
                Check(maxDataSize > 0);
            }
        }
    }
    return 0;
}
