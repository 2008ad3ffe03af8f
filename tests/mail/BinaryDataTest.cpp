/*
 * Exercises a byte buffer that is filled from arrays and streams and read back as bytes, stream
 * output or UTF-16 text. Sizes and ranges that are zero, negative or too large are cut to what
 * exists instead of raising an error, and an empty buffer has a null data pointer. A descendant
 * then shows that allocation and release go through its overrides.
 */
#include "mail/BinaryData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qn {
namespace {

TqnByteArray Bytes(std::string_view AText) { return TqnByteArray(AText.begin(), AText.end()); }

TEST(BinaryDataTest, AllocateAndClear) {
    TqnBinaryData data(5);
    EXPECT_NE(data.Data(), nullptr);
    EXPECT_EQ(data.DataSize(), 5);
    data.Allocate(0);
    EXPECT_EQ(data.Data(), nullptr);
    EXPECT_EQ(data.DataSize(), 0);
    data.Allocate(-4);
    EXPECT_EQ(data.DataSize(), 0);
    data.Allocate(3);
    data.Clear();
    EXPECT_EQ(data.Data(), nullptr);
    EXPECT_EQ(data.DataSize(), 0);
}

TEST(BinaryDataTest, FromBytesCutsRangeToArray) {
    struct Case {
        // Of "hello", index 3 with count 100 leaves the two bytes "lo". A negative index gives
        // nothing; it is not moved up to 0.
        int Index, Count;
        std::string Expected;
    } cases[] = {{0, 5, "hello"}, {1, 3, "ell"}, {3, 100, "lo"}, {5, 1, ""}, {0, 0, ""}, {2, -1, ""}, {-1, 2, ""}, {99, 1, ""}};
    const auto source = Bytes("hello");
    for (const auto& c : cases) {
        TqnBinaryData data;
        data.FromBytes(source, c.Index, c.Count);
        EXPECT_EQ(data.ToBytes(), Bytes(c.Expected)) << c.Index << "," << c.Count;
        EXPECT_EQ(data.DataSize(), static_cast<int>(c.Expected.size()));
    }
    TqnBinaryData whole;
    whole.FromBytes(source);
    EXPECT_EQ(whole.ToBytes(), source);
}

TEST(BinaryDataTest, StreamRoundTripAndReduce) {
    TqnMemoryStream in(std::string("abcdefgh"));
    in.SetPosition(2);
    TqnBinaryData data;
    // Starts at the stream's position and advances it: bytes 2 to 4 are taken here, so the next
    // read begins at 5.
    data.FromStream(in, 3);
    EXPECT_EQ(data.ToBytes(), Bytes("cde"));
    data.FromStream(in, 1000);  // only what is left
    EXPECT_EQ(data.ToBytes(), Bytes("fgh"));
    in.SetPosition(0);
    data.FromStream(in);
    EXPECT_EQ(data.DataSize(), 8);
    data.ReduceSize(4);
    data.ReduceSize(6);  // never grows
    TqnMemoryStream out;
    data.ToStream(out);
    EXPECT_EQ(out.ToString(), "abcd");
    // A negative count empties the buffer, and writing it afterwards adds nothing to the output.
    data.FromStream(in, -5);
    EXPECT_EQ(data.DataSize(), 0);
    data.ToStream(out);
    EXPECT_EQ(out.ToString(), "abcd");
}

TEST(BinaryDataTest, ToWideString) {
    struct Case {
        std::u16string Stored;
        int ExtraBytes;
        std::u16string Expected;
    } cases[] = {{u"Hi", 0, u"Hi"}, {std::u16string(u"Hi\0", 3), 0, u"Hi"}, {u"Hi", 1, u"Hi"}, {u"", 0, u""},
                 {std::u16string(u"\0", 1), 0, u""}};
    for (const auto& c : cases) {
        TqnBinaryData data(static_cast<int>(c.Stored.size() * 2) + c.ExtraBytes);
        // An empty buffer has no address to copy to.
        if (data.DataSize() > 0) {
            // The filler is not zero, so a stray odd byte would show in the text: "Hi" plus one
            // byte is five bytes, still two characters.
            std::memset(data.Data(), 0x41, static_cast<size_t>(data.DataSize()));
            std::memcpy(data.Data(), c.Stored.data(), c.Stored.size() * 2);
        }
        EXPECT_EQ(data.ToWideString(), c.Expected);
    }
}

// A descendant with its own allocator sees every allocation and release.
class CountingData : public TqnBinaryData {
public:
    // Must run here: once the base destructor runs, virtual calls no longer reach this class's
    // FreeBuffer.
    ~CountingData() override { Clear(); }
    void AllocateBuffer(std::uint8_t*& ABuffer, std::int32_t ASize) override {
        // Buffers stay in FStorage until the object dies. Growing the outer vector moves the inner
        // ones without moving their bytes, so pointers handed out earlier hold.
        FStorage.emplace_back(static_cast<size_t>(ASize));
        ABuffer = FStorage.back().data();
        ++Allocations;
    }
    void FreeBuffer(std::uint8_t*& ABuffer) override {
        ABuffer = nullptr;
        ++Releases;
    }
    int Allocations = 0;
    int Releases = 0;

private:
    std::vector<std::vector<std::uint8_t>> FStorage;
};

TEST(BinaryDataTest, DescendantBufferOperationsAreUsed) {
    CountingData data;
    data.FromBytes(Bytes("abc"));
    data.Allocate(10);
    data.FromBytes(Bytes(""));  // releases, allocates nothing
    // "abc" allocates once; Allocate(10) releases that and allocates again; the empty array brings
    // the second release.
    EXPECT_EQ(data.Allocations, 2);
    EXPECT_EQ(data.Releases, 2);
    EXPECT_EQ(data.Data(), nullptr);
}

}  // namespace
}  // namespace qn
