#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qn::test {

// Points XDG_DATA_HOME at a fresh folder of its own for the life of the object, so that key
// containers never land in the real home and parallel tests never meet.
class TempDataHome {
public:
    TempDataHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qn-crypto-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        FPath = pattern;
        if (const char* old = std::getenv("XDG_DATA_HOME")) FOld = old, FHadOld = true;
        setenv("XDG_DATA_HOME", FPath.c_str(), 1);
    }
    ~TempDataHome() {
        if (FHadOld)
            setenv("XDG_DATA_HOME", FOld.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TempDataHome(const TempDataHome&) = delete;
    TempDataHome& operator=(const TempDataHome&) = delete;

    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
    std::string FOld;
    bool FHadOld = false;
};

}  // namespace qn::test
