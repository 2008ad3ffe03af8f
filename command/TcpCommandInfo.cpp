/*
 * Stores command entries and forwards custom commands to the server, which an entry reaches
 * through the pointer that Add sets.
 */
#include "command/TcpCommandInfo.h"

#include "command/TcpCommandServer.h"

namespace qn {

void TqnTcpCustomCommandInfo::Execute(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) {
    if (Server()) Server()->DoCustomCommand(AConnection, AParams);
}

TqnTcpCommandInfo* TqnTcpCommandList::Add(std::unique_ptr<TqnTcpCommandInfo> AInfo) {
    if (!AInfo) return nullptr;
    AInfo->SetServer(FServer);
    FItems.push_back(std::move(AInfo));
    // The returned pointer survives later growth of the vector, which moves the unique_ptr but not
    // the entry.
    return FItems.back().get();
}

TqnTcpCommandInfo* TqnTcpCommandList::Find(std::string_view AName) const {
    for (const auto& item : FItems)
        if (item->Name() == AName) return item.get();
    return nullptr;
}

}  // namespace qn
