// The current user's registry on Linux: a folder tree under $KX_REGISTRY_DIR, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/kx-registry. A key is a folder (the key path's '\' as '/',
// below a folder named after the hive), a value is a file in it named after the value and its type
// ("Drive.REG_SZ") holding the value's bytes without a terminator. So an installer, a test or the
// demo sets the drive letter with
//     mkdir -p "$dir/HKEY_CURRENT_USER/SOFTWARE/kestrelix/ferrylinker"
//     printf E > "$dir/HKEY_CURRENT_USER/SOFTWARE/kestrelix/ferrylinker/Drive.REG_SZ"
// The system itself only reads and deletes values. Key names are compared as the file system
// compares them (exactly), not case-insensitively as Windows does.
//
// The functions return a Windows error code, as the registry functions do (they do not use the
// thread's last error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class RegistryHive { CurrentUser };

// Type restrictions of registryGetValue (RegGetValueA's RRF_RT_ flags); text is the one type the
// system reads.
enum : uint32_t {
    RRF_RT_REG_SZ = 0x00000002,
};

// The folder of the hive's root key: <registry folder>/HKEY_CURRENT_USER.
std::string registryHiveFolder(RegistryHive hive);

// RegGetValueA. Reads the value `valueName` of the key `subKey` ('\'-separated) when its type is
// allowed by `typeRestriction`. A text is returned with a terminator, and *size (in: the buffer's
// size in bytes; out: the bytes stored) counts it. Results: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND for
// a missing key or value; ERROR_UNSUPPORTED_TYPE when the value exists with another type only;
// ERROR_MORE_DATA with the needed size in *size when the buffer is too small (nothing stored);
// ERROR_INVALID_PARAMETER for a key or value name that cannot name a folder or file (an empty
// component, ".", "..", or a '/') or a data buffer without a size. With `data` null only the
// needed size is stored.
uint32_t registryGetValue(RegistryHive hive, std::string_view subKey, std::string_view valueName,
                          uint32_t typeRestriction, void* data, uint32_t* size);

// RegDeleteKeyValueA: removes the value, whatever its type; the key stays. ERROR_FILE_NOT_FOUND
// when the key or the value is not there.
uint32_t registryDeleteValue(RegistryHive hive, std::string_view subKey,
                             std::string_view valueName);
