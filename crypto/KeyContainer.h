#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto/OpenSslTypes.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

inline constexpr std::uint32_t CRYPT_EXPORTABLE = 0x00000001;
inline constexpr std::uint32_t CRYPT_NEWKEYSET = 0x00000008;
// Provider type whose keys are ECDSA keys on the P-256 curve (the others make RSA keys).
inline constexpr int PROV_EC_ECDSA_FULL = 16;

// A named key container of a provider: one PEM file holding up to one key per key
// kind (1 key exchange, 2 signature), readable by its owner only. Containers live
// in <data home>/quarnsmtp/keys/<provider>/, data home being $XDG_DATA_HOME or
// ~/.local/share; the folders are created private (0700) and refused (EqnCryptError) when
// other users could write to them. There is no data home without HOME or XDG_DATA_HOME
// (EqnCryptError), never a shared folder. Containers are deleted only by Delete.
class TqnKeyContainer {
public:
    // Opens the container (AFlags 0) or creates an empty one (CRYPT_NEWKEYSET). An empty
    // provider name stands for the default provider of the type. Returns null with the last
    // error set (NTE_BAD_KEYSET missing, NTE_EXISTS already there, NTE_PROV_TYPE_NOT_DEF).
    static std::unique_ptr<TqnKeyContainer> Acquire(const std::string& AContainer, const std::string& AProvider,
                                                    int AProviderType, std::uint32_t AFlags);

    // Removes the container's file; false with the last error set.
    static bool Delete(const std::string& AContainer, const std::string& AProvider, int AProviderType);

    // The stored key of kind AKeySpec; null with NTE_NO_KEY when there is none. An
    // encrypted key raises EqnCryptError: there is no passphrase to ask for.
    EvpPkeyPtr GetUserKey(int AKeySpec) const;
    // A new key pair, ECDSA P-256 for PROV_EC_ECDSA_FULL, else RSA (bits in the upper 16 bits
    // of AFlags; 0 for the default), stored in
    // the container in place of an older key of that kind; null with the last error
    // on failure.
    EvpPkeyPtr GenerateKey(int AKeySpec, std::uint32_t AFlags);

    const std::string& Name() const noexcept { return FName; }
    const std::string& ProviderName() const noexcept { return FProviderName; }
    const std::filesystem::path& Path() const noexcept { return FPath; }

    // The folder holding the containers of a provider (not created; raises without a data home).
    static std::filesystem::path ProviderFolder(const std::string& AProvider, int AProviderType);
    // A new container name: a random GUID in braces, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    static std::string NewContainerName();

    static constexpr int kDefaultKeyBits = 2048;

    struct TqnAcquired {};  // only Acquire makes containers
    TqnKeyContainer(TqnAcquired, std::string AName, std::string AProviderName, std::filesystem::path APath);

private:

    std::string FName;
    std::string FProviderName;
    std::filesystem::path FPath;
    int FProviderType = 1;
};

}  // namespace qn
