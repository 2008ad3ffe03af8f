#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qn::apptest {

// A shell command whose output (stdout and stderr) is collected on a thread of its own, so the
// test's thread stays free to drive a window or a server meanwhile.
class ScriptRun {
public:
    explicit ScriptRun(const std::string& ACommand) {
        FPipe = popen((ACommand + " 2>&1").c_str(), "r");
        FReader = std::thread([this] {
            char buffer[4096];
            while (FPipe && fgets(buffer, sizeof buffer, FPipe)) {
                std::lock_guard lock(FLock);
                FOutput += buffer;
            }
            FEof = true;
        });
    }
    ~ScriptRun() { Wait(); }
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    std::string Output() const {
        std::lock_guard lock(FLock);
        return FOutput;
    }
    bool Printed(const std::string& AText) const { return Output().find(AText) != std::string::npos; }
    bool Finished() const { return FEof; }
    // The exit status once the command has ended.
    int Wait() {
        if (FReader.joinable()) FReader.join();
        if (FPipe) {
            const int status = pclose(FPipe);
            FPipe = nullptr;
            FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        return FStatus;
    }

private:
    FILE* FPipe = nullptr;
    mutable std::mutex FLock;
    std::string FOutput;
    std::atomic<bool> FEof{false};
    int FStatus = -1;
    std::thread FReader;
};

// Path of a script that lives beside the tests.
inline std::string TestScript(const std::string& AName) { return std::string(QN_SOURCE_DIR) + "/tests/app/" + AName; }

}  // namespace qn::apptest
