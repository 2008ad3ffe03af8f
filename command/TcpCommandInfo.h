#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

class TqnTcpCommandServer;
class TqnCommandConnection;
class TqnTcpCommandParams;

// A command-table entry.
class TqnTcpCommandInfo {
public:
    explicit TqnTcpCommandInfo(std::string AName) : FName(std::move(AName)) {}
    virtual ~TqnTcpCommandInfo() = default;
    TqnTcpCommandInfo(const TqnTcpCommandInfo&) = delete;
    TqnTcpCommandInfo& operator=(const TqnTcpCommandInfo&) = delete;

    // The command word as matched, upper case.
    const std::string& Name() const { return FName; }
    void SetName(std::string AName) { FName = std::move(AName); }
    TqnTcpCommandServer* Server() const { return FServer; }
    void SetServer(TqnTcpCommandServer* AServer) { FServer = AServer; }
    // The command's line may be as long as an exchange line (the server's MaxExchangeLine
    // instead of MaxCommandLine): a command that carries an exchange's first answer.
    bool TakesExchangeLine() const { return FTakesExchangeLine; }
    void SetTakesExchangeLine(bool AValue) { FTakesExchangeLine = AValue; }

    virtual void Execute(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) = 0;

private:
    std::string FName;
    TqnTcpCommandServer* FServer = nullptr;
    bool FTakesExchangeLine = false;
};

// Entry for a word the table lacks: hands the command to the server's DoCustomCommand.
class TqnTcpCustomCommandInfo : public TqnTcpCommandInfo {
public:
    using TqnTcpCommandInfo::TqnTcpCommandInfo;
    void Execute(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) override;
};

// The command table: owns its entries in insertion order.
class TqnTcpCommandList {
public:
    explicit TqnTcpCommandList(TqnTcpCommandServer* AServer) : FServer(AServer) {}
    TqnTcpCommandList(const TqnTcpCommandList&) = delete;
    TqnTcpCommandList& operator=(const TqnTcpCommandList&) = delete;

    TqnTcpCommandServer* Server() const { return FServer; }
    // Appends the entry, makes this list's server its server and returns it.
    TqnTcpCommandInfo* Add(std::unique_ptr<TqnTcpCommandInfo> AInfo);
    // First entry whose name equals AName exactly (case-sensitive), or nullptr.
    TqnTcpCommandInfo* Find(std::string_view AName) const;
    int Count() const { return static_cast<int>(FItems.size()); }
    TqnTcpCommandInfo* Items(int AIndex) const { return FItems.at(static_cast<size_t>(AIndex)).get(); }

private:
    TqnTcpCommandServer* FServer;
    std::vector<std::unique_ptr<TqnTcpCommandInfo>> FItems;
};

}  // namespace qn
