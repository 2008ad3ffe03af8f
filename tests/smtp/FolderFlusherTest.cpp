#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Exception.h"
#include "smtp/FolderFlusher.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

class FolderFlusherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qn-flusher-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FRoot = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }
    std::string FRoot;
    TqnFolderFlusher FFlusher;
};

// Writers of two folders at once: every call returns, none waits for ever on a flush that
// another writer ran for it.
TEST_F(FolderFlusherTest, ConcurrentWritersOfSeveralFoldersAllReturn) {
    fs::create_directories(FRoot + "/a");
    fs::create_directories(FRoot + "/b");
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                FFlusher.Flush(FRoot + (t % 2 ? "/a" : "/b"));
                ++done;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done.load(), 16 * 25);
}

// A failed flush fails every writer it was meant to cover, with the system's cause, and is not
// remembered against later writers.
TEST_F(FolderFlusherTest, FailureReachesEveryCoveredWriterAndDoesNotStick) {
    const std::string missing = FRoot + "/missing";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            try {
                FFlusher.Flush(missing);
            } catch (const EqnException& E) {
                if (E.ErrorNumber() == ENOENT && std::string(E.what()).find(missing) != std::string::npos) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 8);

    fs::create_directories(missing);
    EXPECT_NO_THROW(FFlusher.Flush(missing));
    EXPECT_NO_THROW(FFlusher.Flush(missing + "/"));
}

}  // namespace
}  // namespace qn
