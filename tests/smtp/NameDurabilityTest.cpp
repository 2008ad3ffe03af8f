// Which mounts publish a new name with the flush of the file itself, read from mountinfo text.
#include <gtest/gtest.h>

#include <string>

#include "smtp/NameDurability.h"

namespace qn {
namespace {

const char* const kMountInfo =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "23 22 0:21 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24680648k\n"
    "24 22 8:1 / /srv/xfs rw,relatime shared:5 master:2 - xfs /dev/sda1 rw,attr2\n"
    "25 22 8:2 / /srv/old rw,relatime - ext2 /dev/sda2 rw\n"
    "26 22 8:3 / /srv/journal rw - ext3 /dev/sda3 rw\n"
    "27 22 0:45 / /srv/nfs rw - nfs4 server:/export rw\n"
    "28 22 8:4 / /srv/bind rw - ext4 /dev/sda4 rw\n"
    "29 22 8:4 /sub /srv/bind2 rw - ext4 /dev/sda4 rw\n"
    "30 22 8:5 / /srv/broken rw no-separator-here\n"
    "31 22 8:16 / /srv/second-digit rw - btrfs /dev/sdb rw\n";

TEST(NameDurability, OnlyExt4AndXfsPublishTheNameWithTheFile) {
    const struct {
        unsigned Major, Minor;
        bool Keeps;
    } cases[] = {
        {254, 0, true},   // ext4 without optional fields after the options
        {8, 1, true},     // xfs behind two optional fields
        {0, 21, false},   // tmpfs
        {8, 2, false},    // ext2: its own driver writes no parent folder
        {8, 3, false},    // ext3
        {0, 45, false},   // nfs
        {8, 4, true},     // one device mounted twice
        {8, 5, false},    // a line without its separator
        {8, 16, false},   // btrfs; and 8:1 must not match 8:16's prefix
        {9, 9, false},    // not mounted at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileFlushKeepsItsName(kMountInfo, c.Major, c.Minor), c.Keeps) << c.Major << ":" << c.Minor;
    }
    EXPECT_FALSE(FileFlushKeepsItsName("", 254, 0));
    EXPECT_FALSE(FileFlushKeepsItsName("22 1 254:0", 254, 0));
}

}  // namespace
}  // namespace qn
