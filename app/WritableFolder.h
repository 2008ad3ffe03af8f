#pragma once

#include <string>

namespace qn {

// Makes AFolder with its missing parents and proves that files can be made in it, by making
// and removing one. Raises EqnException "Cannot write the <AWhat> folder <path>: <reason>",
// the reason being the system's text, so that a server refuses to start instead of failing
// at its first message. Any thread.
void EnsureWritableFolder(const std::string& AWhat, const std::string& AFolder);

}  // namespace qn
