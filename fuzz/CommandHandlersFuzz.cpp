// libFuzzer target for the three data handlers of the command server: the input is cut into
// reads at fuzzer-chosen points and fed through the passes of one read round per read, as a
// connection does; the units that come out must be the same as when the whole input arrives
// in one read.
// Build (after a normal build of the libraries in build-dir):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/CommandHandlersFuzz.cpp \
//     build-dir/command/libqn_command.a build-dir/tls/libqn_tls.a build-dir/crypto/libqn_crypto.a \
//     build-dir/server/libqn_server.a build-dir/net/libqn_net.a build-dir/mail/libqn_mail.a \
//     build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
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

// The units of one run: "c:" + a command line, "l:" + an exchange line, "b:" + block lines
// joined by LF, "limit" for a unit past the limit.
std::string RunReads(int AKind, std::int64_t AMaxDataSize, std::string_view AInput, std::size_t AStep) {
    std::unique_ptr<qn::TqnProcessDataHandler> handler;
    if (AKind == 0)
        handler = std::make_unique<qn::TqnProcessCommandHandler>(&Server());
    else if (AKind == 1)
        handler = std::make_unique<qn::TqnProcessLineHandler>(&Server(), std::make_unique<NullInfo>());
    else
        handler = std::make_unique<qn::TqnProcessMultiLineHandler>(&Server(), std::make_unique<NullInfo>());
    std::string units;
    handler->OnProcess = [&](qn::TqnCommandConnection*, qn::TqnProcessDataContext& AContext) {
        if (auto* commands = dynamic_cast<qn::TqnProcessCommandContext*>(&AContext)) {
            Check(commands->Count() == 1);
            units += "c:" + commands->Items(0).CommandLine + '\0';
        } else if (auto* line = dynamic_cast<qn::TqnProcessLineContext*>(&AContext)) {
            units += "l:" + line->Line + '\0';
        } else if (auto* block = dynamic_cast<qn::TqnProcessMultiLineContext*>(&AContext)) {
            units += "b:";
            for (const auto& l : block->Block->Lines()) {
                Check(l.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
                units += l + '\n';
            }
            units += '\0';
        }
    };

    while (!AInput.empty()) {
        const auto piece = AInput.substr(0, AStep);
        AInput.remove_prefix(piece.size());
        const bool drainingBefore = handler->SizeExceeded();
        handler->CompactBuffer();
        handler->Buffer().Write(piece);
        for (;;) {
            auto context = handler->ProcessData(AMaxDataSize);
            auto& buffer = handler->Buffer();
            Check(buffer.Position() == buffer.Size());
            Check(handler->ConsumedBytes() <= buffer.Size());
            if (!context->Complete) {
                // While an over-long unit drains, only the bytes needed to see its end stay.
                if (drainingBefore && handler->SizeExceeded()) Check(buffer.Size() <= (AKind == 2 ? 5 : 2));
                break;
            }
            try {
                handler->DispatchContext(context.get());
            } catch (const qn::EqnMaxDataSizeError&) {
                units += "limit";
                units += '\0';
            }
        }
    }
    return units;
}

}  // namespace

// Layout: byte 0 picks the handler and the limit, byte 1 the read size; the rest is received.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 2) return 0;
    const int kind = AData[0] % 3;
    const std::int64_t maxDataSize = (AData[0] / 3) % 4 == 0 ? -1 : (AData[0] / 3) * 4;
    const std::size_t step = AData[1] % 16 + 1;
    const std::string_view input(reinterpret_cast<const char*>(AData + 2), ASize - 2);
    Check(RunReads(kind, maxDataSize, input, step) == RunReads(kind, maxDataSize, input, input.size() + 1));
    return 0;
}
