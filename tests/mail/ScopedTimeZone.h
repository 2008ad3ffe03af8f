#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/CodePage.h"

namespace qn::test {

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* ATz) {
        if (const char* old = std::getenv("TZ")) FOld = old;
        setenv("TZ", ATz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (FOld)
            setenv("TZ", FOld->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> FOld;
};

// Sets the system ANSI code page for the lifetime of the object.
class ScopedCodePage {
public:
    explicit ScopedCodePage(int ACodePage) : FOld(GetSystemCodePage()) { SetSystemCodePage(ACodePage); }
    ~ScopedCodePage() { SetSystemCodePage(FOld); }
    ScopedCodePage(const ScopedCodePage&) = delete;
    ScopedCodePage& operator=(const ScopedCodePage&) = delete;

private:
    int FOld;
};

}  // namespace qn::test
