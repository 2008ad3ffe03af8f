// The disk's ceiling for the store's way of keeping a message, without SMTP: N threads each
// create an unnamed file in one folder (O_TMPFILE), write S bytes, fsync, link it to a new
// MAIL<n>.MSG name under one lock (never replacing a name) and fsync it again, as qnsmtpd's
// store does on ext4. Prints files/s, the median and 90th percentile of each step in ms, and
// the device's writes and flushes per file (from /sys/dev/block, so other work on the same disk
// counts too).
//
//   store-ceiling --dir DIR [--threads 20] [--size 1024] [--files 4000]
//
// At the same number of sessions no intake row of bench/run.py can go faster than this.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point A, Clock::time_point B) { return std::chrono::duration<double, std::milli>(B - A).count(); }

[[noreturn]] void Fail(const std::string& AWhat) {
    std::fprintf(stderr, "store-ceiling: %s: %s\n", AWhat.c_str(), std::strerror(errno));
    std::exit(1);
}

// Writes and flushes completed so far on the device holding APath (fields 5 and 16 of its stat).
bool DeviceCounts(const std::string& APath, long long& AWrites, long long& AFlushes) {
    struct stat st{};
    if (::stat(APath.c_str(), &st) != 0) return false;
    std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                     "/stat");
    std::vector<long long> fields;
    for (long long v; in >> v;) fields.push_back(v);
    if (fields.size() < 16) return false;
    AWrites = fields[4];
    AFlushes = fields[15];
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    int threads = 20, size = 1024, files = 4000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--dir") dir = argv[i + 1];
        else if (option == "--threads") threads = std::atoi(argv[i + 1]);
        else if (option == "--size") size = std::atoi(argv[i + 1]);
        else if (option == "--files") files = std::atoi(argv[i + 1]);
    }
    if (dir.empty() || threads < 1 || size < 0 || files < threads) {
        std::fprintf(stderr, "usage: store-ceiling --dir DIR [--threads 20] [--size 1024] [--files 4000]\n");
        return 2;
    }
    const std::string data(static_cast<size_t>(size), 'x');
    std::mutex lock;  // guards counter and steps
    int counter = 0;
    std::vector<double> steps[4];
    const char* names[4] = {"open", "write+fsync", "link", "fsync named"};

    auto worker = [&](int ACount) {
        std::vector<double> mine[4];
        for (int n = 0; n < ACount; ++n) {
            const auto t0 = Clock::now();
            const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0) Fail("open " + dir);
            const auto t1 = Clock::now();
            if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Fail("write");
            if (::fsync(fd) != 0) Fail("fsync");
            const auto t2 = Clock::now();
            {
                std::lock_guard guard(lock);
                char name[64];
                std::snprintf(name, sizeof(name), "/MAIL%08d.MSG", ++counter);
                const std::string self = "/proc/self/fd/" + std::to_string(fd);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (dir + name).c_str(), AT_SYMLINK_FOLLOW) != 0)
                    Fail("link");
            }
            const auto t3 = Clock::now();
            if (::fsync(fd) != 0) Fail("fsync");
            const auto t4 = Clock::now();
            ::close(fd);
            mine[0].push_back(Ms(t0, t1));
            mine[1].push_back(Ms(t1, t2));
            mine[2].push_back(Ms(t2, t3));
            mine[3].push_back(Ms(t3, t4));
        }
        std::lock_guard guard(lock);
        for (int k = 0; k < 4; ++k) steps[k].insert(steps[k].end(), mine[k].begin(), mine[k].end());
    };

    const int each = files / threads;
    long long writes0 = 0, flushes0 = 0, writes1 = 0, flushes1 = 0;
    const bool counted = DeviceCounts(dir, writes0, flushes0);
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker, each);
    for (auto& t : pool) t.join();
    const double seconds = Ms(start, Clock::now()) / 1000.0;
    const int done = each * threads;
    std::printf("%d threads, %d B: %.0f files/s", threads, size, done / seconds);
    for (int k = 0; k < 4; ++k) {
        auto& v = steps[k];
        std::sort(v.begin(), v.end());
        std::printf("; %s %.2f/%.2f ms", names[k], v[v.size() / 2], v[v.size() * 9 / 10]);
    }
    if (counted && DeviceCounts(dir, writes1, flushes1))
        std::printf("; device %.1f writes, %.2f flushes per file", double(writes1 - writes0) / done,
                    double(flushes1 - flushes0) / done);
    std::printf(" (median/90th percentile)\n");
    return 0;
}
