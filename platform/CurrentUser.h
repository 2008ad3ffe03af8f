#pragma once

#include <string>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// The user the calling thread acts for: the impersonated user while one is set on this thread
// (after NTLM authentication), else the process's effective user. Empty when it cannot be found.
std::string GetCurrentUserName();

// Thread impersonation stand-in: affects GetCurrentUserName on the calling thread only.
void SetImpersonatedUser(const std::string& AUserName);
void RevertImpersonation();
bool IsImpersonating();

}  // namespace qn
