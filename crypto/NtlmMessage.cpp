/*
 * Turns NTLM tokens into message structs and back, and supplies the flags, names and time stamp
 * that go into a challenge. The parsers read through TqnTokenReader, whose raw reads rely on an
 * earlier Has or FieldAt, and they give nullopt when a token does not hold together. The builders
 * use TqnTokenWriter, which starts from a zeroed fixed header and appends payload behind it, so
 * the order of the PutField calls is the order of the payload. Numbers are little-endian, and text
 * is UTF-16LE or code page bytes depending on NEGOTIATE_UNICODE. No state is kept between calls.
 */
#include "crypto/NtlmMessage.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/CodePage.h"

namespace qn {

namespace {

// The closing zero is one of the eight bytes compared and written, not just a terminator.
constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Where the header of each message ends and its payload may begin.
constexpr std::size_t kNegotiateHeader = 32;
// The version takes bytes 48 to 55. They stay zero when it is not negotiated, so the payload
// starts at 56 either way.
constexpr std::size_t kChallengeHeader = 56;      // with the version
// 12 bytes of signature and type, then five 8-byte field descriptions: 12 + 5 * 8 = 52.
constexpr std::size_t kAuthenticateOldHeader = 52;  // without session key and flags
// Adds the session key description at 52 and the flags at 60.
constexpr std::size_t kAuthenticateHeader = 64;
// 64 + 8 bytes of version + 16 bytes of MIC, which puts the MIC at cNtlmMicOffset.
constexpr std::size_t kAuthenticateMicHeader = 88;  // with version and MIC
// Counted from the start of the blob, which itself follows the 16-byte proof in the NT answer.
constexpr std::size_t kV2BlobAttributes = 28;       // where the attribute list of a client blob starts

// Bounds-checked little-endian reader over a client token.
class TqnTokenReader {
public:
    // Only a view is kept, so the token must outlive the reader and the spans that Bytes returns.
    explicit TqnTokenReader(std::span<const std::uint8_t> AToken) : FToken(AToken) {}

    std::size_t Size() const noexcept { return FToken.size(); }
    // Subtracting instead of adding keeps a huge offset from wrapping round. With a 40-byte token,
    // offset 36 and count 8, the test is 8 <= 4 and fails.
    bool Has(std::size_t AOffset, std::size_t ACount) const noexcept {
        return AOffset <= FToken.size() && ACount <= FToken.size() - AOffset;
    }
    // Does no range check of its own; the caller must have covered both bytes with Has.
    std::uint16_t U16(std::size_t AOffset) const noexcept {
        return static_cast<std::uint16_t>(FToken[AOffset] | (FToken[AOffset + 1] << 8));
    }
    // The upper half is widened before the shift, because a 16-bit value promotes to int and a set
    // top bit would be shifted into the sign.
    std::uint32_t U32(std::size_t AOffset) const noexcept {
        return static_cast<std::uint32_t>(U16(AOffset)) | (static_cast<std::uint32_t>(U16(AOffset + 2)) << 16);
    }
    // The 12 bytes cover signature and type. Has must come first, since the other two tests read
    // without checking.
    bool HasSignature(std::uint32_t AType) const noexcept {
        return Has(0, 12) && std::memcmp(FToken.data(), kSignature, sizeof kSignature) == 0 && U32(8) == AType;
    }

    // A payload field (length, allocated length, offset) described at AOffset; nullopt when
    // the description or the bytes it names lie outside the token.
    struct Field {
        std::uint16_t Length;
        std::uint32_t Offset;
    };
    // The allocated length at AOffset + 2 is ignored. Nullopt means a broken field, while an empty
    // one is a valid Field of length 0.
    std::optional<Field> FieldAt(std::size_t AOffset) const noexcept {
        if (!Has(AOffset, 8)) return std::nullopt;
        Field field{U16(AOffset), U32(AOffset + 4)};
        // An empty field names no bytes, so whatever offset it carries is accepted and replaced by
        // 0. Length 0 with offset 9999 in a short token therefore passes.
        if (field.Length == 0) return Field{0, 0};
        if (!Has(field.Offset, field.Length)) return std::nullopt;
        return field;
    }
    // AField must come from FieldAt of the same reader, which has already checked its range.
    std::span<const std::uint8_t> Bytes(const Field& AField) const noexcept {
        return FToken.subspan(AField.Offset, AField.Length);
    }

private:
    std::span<const std::uint8_t> FToken;
};

// Fails only on UTF-16 text with an odd number of bytes. Surrogates are not checked for pairing.
std::optional<std::u16string> DecodeText(std::span<const std::uint8_t> ABytes, bool AUnicode) {
    if (!AUnicode) return AnsiToWide(std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size()));
    if (ABytes.size() % 2 != 0) return std::nullopt;
    std::u16string text(ABytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(ABytes[2 * i] | (ABytes[2 * i + 1] << 8));
    return text;
}

// The counterpart of DecodeText; the flag must match the one the message announces, or the peer
// misreads the names.
TqnByteArray EncodeText(std::u16string_view AText, bool AUnicode) {
    if (AUnicode) return ntlm::Utf16Le(AText);
    const std::string text = WideToAnsi(AText);
    return TqnByteArray(text.begin(), text.end());
}

// Little-endian writer of an outgoing message: a fixed header, then the payload behind it.
class TqnTokenWriter {
public:
    // Header bytes that no Put call touches go out as zero; the room for the MIC depends on this.
    explicit TqnTokenWriter(std::size_t AHeaderSize) : FBytes(AHeaderSize, 0) {}

    // Overwrites bytes that already exist and never grows the buffer, so AOffset + 1 must lie
    // inside it.
    void PutU16(std::size_t AOffset, std::uint16_t AValue) {
        FBytes[AOffset] = static_cast<std::uint8_t>(AValue & 0xFF);
        FBytes[AOffset + 1] = static_cast<std::uint8_t>(AValue >> 8);
    }
    void PutU32(std::size_t AOffset, std::uint32_t AValue) {
        PutU16(AOffset, static_cast<std::uint16_t>(AValue & 0xFFFF));
        PutU16(AOffset + 2, static_cast<std::uint16_t>(AValue >> 16));
    }
    void PutBytes(std::size_t AOffset, std::span<const std::uint8_t> ABytes) {
        std::copy(ABytes.begin(), ABytes.end(), FBytes.begin() + static_cast<std::ptrdiff_t>(AOffset));
    }
    // Appends AData to the payload and describes it in the field at AOffset. Fields hold at
    // most 65535 bytes; the callers' data is far below that.
    void PutField(std::size_t AOffset, std::span<const std::uint8_t> AData) {
        const std::uint16_t length = static_cast<std::uint16_t>(std::min<std::size_t>(AData.size(), 0xFFFF));
        PutU16(AOffset, length);
        PutU16(AOffset + 2, length);
        // Taken before the insert, so it is where the data will begin. Behind a 56-byte header a
        // first field of 10 bytes gets offset 56 and the next one 66.
        PutU32(AOffset + 4, static_cast<std::uint32_t>(FBytes.size()));
        FBytes.insert(FBytes.end(), AData.begin(), AData.begin() + length);
    }
    void PutHeader(std::uint32_t AType) {
        PutBytes(0, kSignature);
        PutU32(8, AType);
    }
    // Moves the buffer out, so it has to be the last call on a writer.
    TqnByteArray Take() { return std::move(FBytes); }

private:
    TqnByteArray FBytes;
};

// Writes id, length and value without padding. An empty AvEOL pair thus becomes four zero bytes.
void AppendAvPair(TqnByteArray& AList, std::uint16_t AId, std::span<const std::uint8_t> AValue) {
    const std::size_t length = std::min<std::size_t>(AValue.size(), 0xFFFF);
    AList.push_back(static_cast<std::uint8_t>(AId & 0xFF));
    AList.push_back(static_cast<std::uint8_t>(AId >> 8));
    AList.push_back(static_cast<std::uint8_t>(length & 0xFF));
    AList.push_back(static_cast<std::uint8_t>(length >> 8));
    AList.insert(AList.end(), AValue.begin(), AValue.begin() + static_cast<std::ptrdiff_t>(length));
}

// Our version for peers that ask for one: 6.1 build 7601, NTLM revision 15.
constexpr std::uint8_t kVersion[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 0x0F};

}  // namespace

// A host called mailhost.lan gives MAILHOST for both NetBIOS names, mailhost.lan as DNS computer
// and lan as DNS domain. Without a dot the DNS domain equals the whole host name.
TqnNtlmTargetNames TqnNtlmTargetNames::FromHostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The last byte of the zeroed buffer is withheld from the call, so the text is terminated even
    // if the name is cut off.
    std::string host = ::gethostname(buffer, sizeof buffer - 1) == 0 ? buffer : "";
    if (host.empty()) host = "localhost";
    const std::size_t dot = host.find('.');
    // Without a dot this is substr(0, npos), which takes the whole name.
    std::string shortName = host.substr(0, dot);
    if (shortName.size() > 15) shortName.resize(15);
    TqnNtlmTargetNames names;
    names.NetBiosComputer = ntlm::UpperCase(AnsiToWide(shortName));
    names.NetBiosDomain = names.NetBiosComputer;
    names.DnsComputer = AnsiToWide(host);
    names.DnsDomain = dot == std::string::npos ? names.DnsComputer : AnsiToWide(host.substr(dot + 1));
    return names;
}

std::optional<TqnNtlmNegotiateMessage> ParseNtlmNegotiate(std::span<const std::uint8_t> AToken) {
    const TqnTokenReader reader(AToken);
    // The domain and workstation a client may add are not used, so they are not read; only
    // the flags are (16 bytes is the shortest form old clients send).
    if (!reader.HasSignature(ntlm::cNegotiateMessage) || !reader.Has(12, 4)) return std::nullopt;
    return TqnNtlmNegotiateMessage{reader.U32(12)};
}

// Works out how long the header really is from where the payload starts, because the message has
// no header size or format number. One broken field rejects the whole token.
std::optional<TqnNtlmAuthenticateMessage> ParseNtlmAuthenticate(std::span<const std::uint8_t> AToken,
                                                                 std::uint32_t ANegotiatedFlags) {
    const TqnTokenReader reader(AToken);
    if (!reader.HasSignature(ntlm::cAuthenticateMessage) || !reader.Has(0, kAuthenticateOldHeader))
        return std::nullopt;
    std::optional<TqnTokenReader::Field> fields[5];
    // Starts at the token's end, so a message whose five fields are all empty counts as header
    // throughout.
    std::size_t payloadStart = reader.Size();
    for (std::size_t i = 0; i < 5; ++i) {
        // The descriptions lie at 12, 20, 28, 36 and 44: LM answer, NT answer, domain, user,
        // workstation.
        fields[i] = reader.FieldAt(12 + 8 * i);
        if (!fields[i]) return std::nullopt;
        // Empty fields are left out; FieldAt gives them offset 0, which would make each header
        // look old.
        if (fields[i]->Length) payloadStart = std::min<std::size_t>(payloadStart, fields[i]->Offset);
    }
    TqnNtlmAuthenticateMessage message;
    message.Flags = ANegotiatedFlags;
    // Old clients end the header before the session key and flags; the payload then starts there.
    if (reader.Has(0, kAuthenticateHeader) && payloadStart >= kAuthenticateHeader) {
        // Reached when the lowest payload offset is 64 or more. A payload at 52 marks the old
        // form, one at 64 has key and flags, and one at 88 leaves room for the MIC too.
        const std::optional<TqnTokenReader::Field> key = reader.FieldAt(52);
        if (!key) return std::nullopt;
        const std::span<const std::uint8_t> keyBytes = reader.Bytes(*key);
        message.EncryptedSessionKey.assign(keyBytes.begin(), keyBytes.end());
        // Replaces the negotiated flags, and has to happen before the text encoding is chosen from
        // them below.
        message.Flags = reader.U32(60);
        if (reader.Has(0, kAuthenticateMicHeader) && payloadStart >= kAuthenticateMicHeader) {
            // Set because the header has room, not because the client announced a MIC; the
            // announcement is in the blob's AvFlags.
            message.Mic.emplace();
            std::copy_n(AToken.begin() + cNtlmMicOffset, 16, message.Mic->begin());
        }
    }
    const bool unicode = (message.Flags & ntlm::NEGOTIATE_UNICODE) != 0;
    const std::span<const std::uint8_t> lm = reader.Bytes(*fields[0]);
    const std::span<const std::uint8_t> nt = reader.Bytes(*fields[1]);
    message.LmResponse.assign(lm.begin(), lm.end());
    message.NtResponse.assign(nt.begin(), nt.end());
    std::optional<std::u16string> domain = DecodeText(reader.Bytes(*fields[2]), unicode);
    std::optional<std::u16string> user = DecodeText(reader.Bytes(*fields[3]), unicode);
    std::optional<std::u16string> workstation = DecodeText(reader.Bytes(*fields[4]), unicode);
    if (!domain || !user || !workstation) return std::nullopt;
    message.Domain = std::move(*domain);
    message.UserName = std::move(*user);
    message.Workstation = std::move(*workstation);
    return message;
}

// The first 32 bytes are required: they end with the server challenge at 24 to 31.
std::optional<TqnNtlmChallengeMessage> ParseNtlmChallenge(std::span<const std::uint8_t> AToken) {
    const TqnTokenReader reader(AToken);
    if (!reader.HasSignature(ntlm::cChallengeMessage) || !reader.Has(0, 32)) return std::nullopt;
    TqnNtlmChallengeMessage message;
    message.Flags = reader.U32(20);
    std::copy_n(AToken.begin() + 24, 8, message.ServerChallenge.begin());
    const std::optional<TqnTokenReader::Field> name = reader.FieldAt(12);
    if (!name) return std::nullopt;
    std::optional<std::u16string> target = DecodeText(reader.Bytes(*name), (message.Flags & ntlm::NEGOTIATE_UNICODE) != 0);
    if (!target) return std::nullopt;
    message.TargetName = std::move(*target);
    // A token shorter than 48 bytes has no complete target information description, and TargetInfo
    // stays empty.
    if (reader.Has(0, 48)) {
        const std::optional<TqnTokenReader::Field> info = reader.FieldAt(40);
        if (!info) return std::nullopt;
        const std::span<const std::uint8_t> bytes = reader.Bytes(*info);
        message.TargetInfo.assign(bytes.begin(), bytes.end());
    }
    return message;
}

// Walks the id and length pairs from the fixed part onwards. A pair at 28 with an 8-byte value
// puts the next one at 28 + 4 + 8 = 40, and since each step adds at least 4 the walk ends.
std::uint32_t NtlmV2BlobAvFlags(std::span<const std::uint8_t> ABlob) {
    const TqnTokenReader reader(ABlob);
    std::size_t at = kV2BlobAttributes;
    while (reader.Has(at, 4)) {
        const std::uint16_t id = reader.U16(at);
        const std::uint16_t length = reader.U16(at + 2);
        if (id == ntlm::AvEOL || !reader.Has(at + 4, length)) break;
        // An AvFlags pair of another length is stepped over like an unknown id.
        if (id == ntlm::AvFlags && length == 4) return reader.U32(at + 4);
        at += 4 + length;
    }
    return 0;
}

// A client sending UNICODE and SIGN (0x00000011) gets 0x00820215: those two plus the four fixed
// flags.
std::uint32_t NtlmChallengeFlags(std::uint32_t AClientFlags) {
    using namespace ntlm;
    std::uint32_t flags = REQUEST_TARGET | NEGOTIATE_NTLM | NEGOTIATE_TARGET_INFO | TARGET_TYPE_SERVER;
    // Exactly one text encoding is answered. Unicode wins if both are offered, and OEM is the
    // fallback if neither is.
    flags |= (AClientFlags & NEGOTIATE_UNICODE) ? NEGOTIATE_UNICODE : NEGOTIATE_OEM;
    // Extended session security wins over the LM session key, which is never offered.
    constexpr std::uint32_t kEchoed = NEGOTIATE_SIGN | NEGOTIATE_SEAL | NEGOTIATE_ALWAYS_SIGN |
                                      NEGOTIATE_EXTENDED_SESSIONSECURITY | NEGOTIATE_VERSION | NEGOTIATE_128 |
                                      NEGOTIATE_KEY_EXCH | NEGOTIATE_56;
    // Masking with the client's flags means none of these options is switched on unasked.
    flags |= AClientFlags & kEchoed;
    return flags;
}

TqnByteArray BuildNtlmTargetInfo(const TqnNtlmTargetNames& ANames, std::uint64_t AFileTime) {
    TqnByteArray list;
    AppendAvPair(list, ntlm::AvNbDomainName, ntlm::Utf16Le(ANames.NetBiosDomain));
    AppendAvPair(list, ntlm::AvNbComputerName, ntlm::Utf16Le(ANames.NetBiosComputer));
    AppendAvPair(list, ntlm::AvDnsDomainName, ntlm::Utf16Le(ANames.DnsDomain));
    AppendAvPair(list, ntlm::AvDnsComputerName, ntlm::Utf16Le(ANames.DnsComputer));
    std::uint8_t time[8];
    // Least significant byte first, whatever the byte order of the machine.
    for (int i = 0; i < 8; ++i) time[i] = static_cast<std::uint8_t>(AFileTime >> (8 * i));
    AppendAvPair(list, ntlm::AvTimestamp, time);
    // Must stay last, since readers stop at this id.
    AppendAvPair(list, ntlm::AvEOL, {});
    return list;
}

// AFlags picks the encoding of the target name only; the names in the target information are
// UTF-16LE regardless.
TqnByteArray BuildNtlmChallenge(std::uint32_t AFlags, const TqnNtlmChallenge& AServerChallenge,
                                const TqnNtlmTargetNames& ANames, std::uint64_t AFileTime) {
    TqnTokenWriter writer(kChallengeHeader);
    writer.PutHeader(ntlm::cChallengeMessage);
    writer.PutU32(20, AFlags);
    writer.PutBytes(24, AServerChallenge);
    if (AFlags & ntlm::NEGOTIATE_VERSION) writer.PutBytes(48, kVersion);
    writer.PutField(12, EncodeText(ANames.NetBiosComputer, (AFlags & ntlm::NEGOTIATE_UNICODE) != 0));
    writer.PutField(40, BuildNtlmTargetInfo(ANames, AFileTime));
    return writer.Take();
}

TqnByteArray BuildNtlmNegotiate(std::uint32_t AFlags) {
    TqnTokenWriter writer(kNegotiateHeader);
    writer.PutHeader(ntlm::cNegotiateMessage);
    writer.PutU32(12, AFlags);
    // Both fields are empty and point at offset 32, so the token is exactly the header.
    writer.PutField(16, {});
    writer.PutField(24, {});
    return writer.Take();
}

// The value in AMessage.Mic is not written. It only reserves the room, because a MIC is computed
// over the finished message with those 16 bytes zero.
TqnByteArray BuildNtlmAuthenticate(const TqnNtlmAuthenticateMessage& AMessage) {
    const bool unicode = (AMessage.Flags & ntlm::NEGOTIATE_UNICODE) != 0;
    // The header size sets the lowest payload offset, from which ParseNtlmAuthenticate recognises
    // the form.
    TqnTokenWriter writer(AMessage.Mic ? kAuthenticateMicHeader : kAuthenticateHeader);
    writer.PutHeader(ntlm::cAuthenticateMessage);
    if (AMessage.Mic) writer.PutBytes(64, kVersion);
    writer.PutField(12, AMessage.LmResponse);
    writer.PutField(20, AMessage.NtResponse);
    writer.PutField(28, EncodeText(AMessage.Domain, unicode));
    writer.PutField(36, EncodeText(AMessage.UserName, unicode));
    writer.PutField(44, EncodeText(AMessage.Workstation, unicode));
    writer.PutField(52, AMessage.EncryptedSessionKey);
    writer.PutU32(60, AMessage.Flags);
    return writer.Take();
}

std::uint64_t NtlmFileTimeNow() {
    using namespace std::chrono;
    constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
    const auto since = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // One microsecond is ten steps of 100 ns, so one second after the Unix epoch gives
    // 116444736010000000.
    return kUnixEpochAsFileTime + static_cast<std::uint64_t>(since) * 10;
}

}  // namespace qn
