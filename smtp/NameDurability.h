#pragma once

#include <string_view>

namespace qn {

// Whether flushing a file (fsync) that has just been given a name in a folder also puts that
// name on disk, on the device AMajor:AMinor as AMountInfo (the text of /proc/self/mountinfo)
// describes its mount. True on ext4 and xfs: ext4 with a journal commits the transaction that
// holds the new entry and ext4 without one writes the parent folder's blocks along with the
// file (a block trace of the file's flush shows the folder's blocks going out, and a folder
// flush after it writing nothing); xfs forces its log up to the link that changed both. Then a
// separate folder flush only costs a device cache flush per message. False for anything else
// or unknown (ext2 and ext3 drivers among them): there the folder is flushed as well.
bool FileFlushKeepsItsName(std::string_view AMountInfo, unsigned AMajor, unsigned AMinor);

}  // namespace qn
