/*
 * Checks that an impersonated user name applies only to the thread that set it, and that reverting
 * brings the real name back.
 */
#include "platform/CurrentUser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace qn {
namespace {

TEST(CurrentUserTest, ImpersonationIsPerThread) {
    const std::string self = GetCurrentUserName();
    ASSERT_FALSE(self.empty());
    if (passwd* pw = getpwuid(geteuid())) {
        EXPECT_EQ(self, pw->pw_name);
    }

    SetImpersonatedUser("alice");
    EXPECT_TRUE(IsImpersonating());
    EXPECT_EQ(GetCurrentUserName(), "alice");
    std::string other;
    // Joined at once, so `other` is complete before it is compared.
    std::thread([&other] { other = GetCurrentUserName(); }).join();
    EXPECT_EQ(other, self);
    RevertImpersonation();
    EXPECT_FALSE(IsImpersonating());
    EXPECT_EQ(GetCurrentUserName(), self);
}

}  // namespace
}  // namespace qn
