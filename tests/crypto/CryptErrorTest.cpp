/*
 * Checks how crypto failures turn into error numbers, texts and exceptions, and that the crypto
 * library is loaded once under concurrency. A failure code is placed in the last error, either
 * directly or from OpenSSL's error queue, and RaiseCryptError builds its exception from that code
 * and the name of the failed function. Tests therefore set the last error right before raising.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/CryptApi.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

TEST(CryptErrorTest, MessageTexts) {
    struct Case {
        int Code;
        const char* Name;
        const char* Text;
    };
    // Codes come from several number ranges: crypto API codes, errno values and packed OpenSSL
    // errors. Without a known text, the function name and the signed decimal code are used, so
    // 0x8009FFFF appears as -2146828289.
    const Case cases[] = {
        {crypt::NTE_BAD_KEYSET, "CryptAcquireContext", "Keyset does not exist"},
        {crypt::NTE_EXISTS, "CryptAcquireContext", "Object already exists"},  // final period dropped
        {crypt::CRYPT_E_NOT_FOUND, "CertGetEnhancedKeyUsage", "Cannot find object or property"},
        {ENOENT, "CryptGenKey", "No such file or directory"},
        {static_cast<int>(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE)), "CryptGenKey", "no start line"},
        // numbers nobody has a text for
        {9999, "CryptGenKey", "CryptGenKey error - 9999"},
        {-5, "CertStrToName", "CertStrToName error - -5"},
        {0x7FFFFFF0, "CryptEncodeObject", "CryptEncodeObject error - 2147483632"},
        {crypt::ToCode(0x8009FFFF), "CryptHashData", "CryptHashData error - -2146828289"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetCryptErrorText(c.Code, c.Name), c.Text) << c.Code;
}

TEST(CryptErrorTest, RaiseUsesTheLastError) {
    SetLastErrorCode(crypt::NTE_NO_KEY);
    try {
        RaiseCryptError("CryptGetUserKey");
        FAIL() << "no exception";
    } catch (const EqnException& e) {  // a library error like every other
        EXPECT_NE(dynamic_cast<const EqnCryptError*>(&e), nullptr);
        EXPECT_EQ(e.ErrorNumber(), crypt::NTE_NO_KEY);
        EXPECT_STREQ(e.what(), "Key does not exist");
    }
    // No text exists for this number, so the message falls back to the function name passed in.
    SetLastErrorCode(12345);
    try {
        RaiseCryptError("CryptSignAndEncodeCertificate");
        FAIL() << "no exception";
    } catch (const EqnCryptError& e) {
        EXPECT_EQ(e.ErrorNumber(), 12345);
        EXPECT_STREQ(e.what(), "CryptSignAndEncodeCertificate error - 12345");
    }
}

TEST(CryptErrorTest, OpenSslErrorsBecomeTheLastError) {
    ERR_clear_error();
    // With nothing queued, the code passed as argument becomes the result.
    EXPECT_EQ(SetLastCryptErrorFromOpenSsl(crypt::NTE_FAIL), crypt::NTE_FAIL);  // empty queue
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
    const int code = SetLastCryptErrorFromOpenSsl();
    EXPECT_EQ(code, static_cast<int>(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE)));  // the first cause
    EXPECT_EQ(GetLastErrorCode(), code);
    // The whole queue is emptied, including the second error, so that no stale entry is taken for
    // the cause of a later failure.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CryptLoadTest, ConcurrentFirstCallsLoadOnce) {
    UnloadCrypt();
    // The counter runs on across loads, so the checks compare with its value at this point.
    const int before = CryptLoadCount();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Each thread waits until all eight have arrived, so that the first calls really
            // compete.
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            EnsureCryptLoaded();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(CryptLoadCount(), before + 1);
    // A call after loading must not count as another load.
    EnsureCryptLoaded();
    EXPECT_EQ(CryptLoadCount(), before + 1);
}

}  // namespace
}  // namespace qn
