#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SmtpTestSupport.h"
#include "smtp/UnnamedFilePool.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class UnnamedFilePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the file system has no unnamed files there is nothing to make ahead.
        const int probe = ::open(FRoot.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (probe < 0) GTEST_SKIP() << "no O_TMPFILE here";
        ::close(probe);
    }
    // The first file Take hands out for AFolder once the pool's thread has made one.
    static TqnFileDescriptor TakeReady(TqnUnnamedFilePool& APool, const std::string& AFolder) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            TqnFileDescriptor file = APool.Take(AFolder);
            if (file.Get() >= 0 || std::chrono::steady_clock::now() > until) return file;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static bool LinkAs(const TqnFileDescriptor& AFile, const std::string& APath) {
        const std::string self = "/proc/self/fd/" + std::to_string(AFile.Get());
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, APath.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    smtptest::TempDir FDir;
    const std::string FRoot = FDir.Path().string();
};

// A file made ahead is an unnamed, empty, writable file of that folder: the store writes it
// and gives it its name there.
TEST_F(UnnamedFilePoolTest, HandsOutUnnamedFilesOfTheFolder) {
    const std::string box = FRoot + "/box";
    fs::create_directory(box);
    TqnUnnamedFilePool pool;
    TqnFileDescriptor file = TakeReady(pool, box);
    ASSERT_GE(file.Get(), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(file.Get(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(fs::is_empty(box));
    ASSERT_EQ(::write(file.Get(), "text", 4), 4);
    ASSERT_TRUE(LinkAs(file, box + "/MAIL1.MSG"));
    EXPECT_EQ(fs::file_size(box + "/MAIL1.MSG"), 4u);
}

// Files made in a folder that was since renamed, removed or replaced are never handed out for
// the path: the mail would land in the old folder, or nowhere.
TEST_F(UnnamedFilePoolTest, ReplacedOrRemovedFolderGetsNoStaleFile) {
    const std::string box = FRoot + "/box";
    fs::create_directory(box);
    TqnUnnamedFilePool pool;
    ASSERT_GE(TakeReady(pool, box).Get(), 0);  // and the pool tops up again
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    fs::rename(box, FRoot + "/old");
    fs::create_directory(box);
    EXPECT_LT(pool.Take(box).Get(), 0);
    TqnFileDescriptor fresh = TakeReady(pool, box);
    ASSERT_GE(fresh.Get(), 0);
    struct stat made{}, folder{};
    ASSERT_EQ(::fstat(fresh.Get(), &made), 0);
    ASSERT_EQ(::stat(box.c_str(), &folder), 0);
    EXPECT_EQ(made.st_dev, folder.st_dev);
    EXPECT_TRUE(LinkAs(fresh, box + "/MAIL1.MSG"));

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::remove_all(box);
    EXPECT_LT(pool.Take(box).Get(), 0);
    EXPECT_LT(pool.Take(FRoot + "/never-made").Get(), 0);
    EXPECT_FALSE(fs::exists(box));
}

// The pool keeps files for a bounded number of folders and closes every file nobody took.
TEST_F(UnnamedFilePoolTest, BoundedAndLeavesNoDescriptorOpen) {
    const std::size_t before = OpenDescriptors();
    {
        TqnUnnamedFilePool pool(4, 2);
        for (const char* name : {"/a", "/b", "/c"}) {
            fs::create_directory(FRoot + name);
            ASSERT_GE(TakeReady(pool, FRoot + name).Get(), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Two folders of at most four files each (the first folder was let go).
        EXPECT_LE(OpenDescriptors(), before + 2 * 4);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// Sessions of several folders take at once while one folder is replaced again and again:
// every file handed out is a usable unnamed file, and none stays open afterwards.
TEST_F(UnnamedFilePoolTest, ConcurrentTakersBesideAReplacedFolder) {
    const std::size_t before = OpenDescriptors();
    fs::create_directory(FRoot + "/a");
    fs::create_directory(FRoot + "/b");
    {
        TqnUnnamedFilePool pool(4, 2);
        ASSERT_GE(TakeReady(pool, FRoot + "/a").Get(), 0);
        std::atomic<bool> done{false};
        std::thread replacer([&] {
            for (int round = 0; !done.load(); ++round) {
                fs::rename(FRoot + "/b", FRoot + "/old" + std::to_string(round));
                fs::create_directory(FRoot + "/b");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::atomic<int> taken{0}, bad{0};
        std::vector<std::thread> takers;
        for (int t = 0; t < 8; ++t) {
            takers.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    TqnFileDescriptor file = pool.Take(FRoot + (t % 2 ? "/a" : "/b"));
                    if (file.Get() < 0) continue;
                    ++taken;
                    struct stat st{};
                    if (::fstat(file.Get(), &st) != 0 || st.st_nlink != 0 || ::write(file.Get(), "x", 1) != 1) ++bad;
                }
            });
        }
        for (auto& taker : takers) taker.join();
        done = true;
        replacer.join();
        EXPECT_EQ(bad.load(), 0) << "of " << taken.load();
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace qn
