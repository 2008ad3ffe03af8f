#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// An IPv4 or IPv6 socket address: parse, wildcard, port and text form.
class TqnIPAddress {
public:
    TqnIPAddress() = default;
    TqnIPAddress(const TqnIPAddress&) = delete;
    TqnIPAddress& operator=(const TqnIPAddress&) = delete;
    virtual ~TqnIPAddress() = default;

    virtual bool IsIpV6() const = 0;
    // The socket address structure handed to bind/accept/getsockname, or nullptr.
    virtual sockaddr* Address() = 0;
    virtual int Family() const = 0;
    virtual int AddressLength() const = 0;
    // Host byte order.
    virtual int Port() const = 0;
    virtual void Clear() = 0;
    // Takes a numeric address text; false when it is not one. Names are not resolved.
    virtual bool Parse(const std::string& AHost) = 0;
    // Makes the object the unspecified address of a family.
    virtual void SetFamily(int AFamily) = 0;
    // Makes the object the wildcard address of a family.
    virtual void SetAnyAddress(int AFamily) = 0;
    // Raises "Invalid port number" (-3) for a negative port; overrides call it first.
    virtual void SetPort(int APort);
    virtual std::string ToString() const = 0;
};

// One IPv4 socket address.
class TqnIPAddress4 : public TqnIPAddress {
public:
    TqnIPAddress4() { Clear(); }

    bool IsIpV6() const override { return false; }
    sockaddr* Address() override { return reinterpret_cast<sockaddr*>(&FAddress); }
    int Family() const override { return FAddress.sin_family; }
    int AddressLength() const override { return static_cast<int>(sizeof FAddress); }
    int Port() const override;
    void Clear() override;
    // inet_addr semantics: 255.255.255.255 (INADDR_NONE) is refused.
    bool Parse(const std::string& AHost) override;
    void SetFamily(int AFamily) override;
    void SetAnyAddress(int AFamily) override;
    void SetPort(int APort) override;
    std::string ToString() const override;

private:
    sockaddr_in FAddress{};
};

// An address held as the first entry of a getaddrinfo list; takes IPv4 and IPv6 literals.
class TqnIPAddress6 : public TqnIPAddress {
public:
    TqnIPAddress6() = default;
    ~TqnIPAddress6() override;

    bool IsIpV6() const override;
    sockaddr* Address() override;
    int Family() const override;
    int AddressLength() const override;
    int Port() const override;
    void Clear() override;
    bool Parse(const std::string& AHost) override;
    void SetFamily(int AFamily) override;
    void SetAnyAddress(int AFamily) override;
    void SetPort(int APort) override;
    std::string ToString() const override;

private:
    addrinfo* FInfo = nullptr;
};

// Text form of a 16-byte IPv6 address: upper-case hex groups, the first run of two or more
// zero groups compressed to "::".
std::string FormatIPv6Address(const unsigned char (&ABytes)[16]);

// The text form and port of an address the system filled in (accept, getsockname), as
// ToString and Port of an address object would give them; empty text and port 0 for a
// family other than IPv4 and IPv6. Saves making an address object per accepted client.
void DescribeSocketAddress(const sockaddr_storage& AAddress, std::string& AText, int& APort);

// A receiving address of a family (for accept/getsockname).
std::unique_ptr<TqnIPAddress> CreateAddressForFamily(int AFamily);
// The wildcard address of a family.
std::unique_ptr<TqnIPAddress> CreateAnyAddress(int AFamily);
// A numeric IPv6 or IPv4 literal; raises "Invalid host address" (-2) for anything else.
std::unique_ptr<TqnIPAddress> ParseAddress(const std::string& AHost);
// Empty host: the wildcard of IPv6 or IPv4; otherwise the literal, whose own family wins.
std::unique_ptr<TqnIPAddress> CreateBindingAddress(const std::string& AHost, bool AUseIpV6);

// The local host name, empty when the system cannot give it.
std::string GetHostName();

}  // namespace qn
