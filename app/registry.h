#pragma once
// The machine-wide settings store the installer writes (package name, uninstall entry). It keeps the
// registry's key and value names in one INI file:
//
//   [HKEY_LOCAL_MACHINE\Software\Kestrel_PC]
//   PackageName=Kestrel_setup_official
//
// Key and value names compare without regard to ASCII case, as registry names do. Blanks around names
// and values are dropped; a value that must keep them is written in double quotes. Lines starting with
// ';' or '#' are comments.
#include <cstdint>
#include <map>
#include <string>

namespace kestrel {

// The store's file: $KESTREL_REGISTRY when set (tests), else the system-wide file.
inline constexpr const char* kRegistryPathVariable = "KESTREL_REGISTRY";
inline constexpr const char* kDefaultRegistryPath = "/etc/kestrel/registry.ini";
std::string RegistryFilePath();

inline constexpr const char* kRegistryRootKey = "HKEY_LOCAL_MACHINE";
// Full access in the 32-bit view: the installer is a 32-bit program and writes there.
inline constexpr uint32_t kKeyAllAccess = 0xF003F;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;

class Registry {
public:
    Registry();
    virtual ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Opens a subkey of HKEY_LOCAL_MACHINE ("Software\Kestrel_PC"); false when the store or the key is
    // missing, and reads then run against the root key, which holds no values.
    bool Open(const std::string& subkey);
    // The string value `name` of the opened key; empty when it is missing.
    std::string ReadString(const std::string& name) const;
    void Close();

private:
    std::string m_rootKey = kRegistryRootKey;
    std::string m_openedKey;  // empty: reads run against the root key
    uint32_t m_access = kKeyAllAccess | kKeyWow64_32Key;
    std::map<std::string, std::string> m_values;  // lower-cased name -> value, read at Open
};

// The value `name` under HKEY_LOCAL_MACHINE\`subkey`; empty when either name is empty or the key or
// value is missing.
std::string ReadRegistryString(const std::string& subkey, const std::string& name);

// Sets one value, creating the key when needed, and replaces the store's file in one rename so a
// reader never sees half a file. False when the names are empty, a text holds a line break or a ']'
// in the key, or the file cannot be written. The installer's part; tests use it too.
bool WriteRegistryString(const std::string& subkey, const std::string& name, const std::string& value);

// Deletes one value; the key stays (an emptied key is left as it is). True when the value is gone
// afterwards, also when it was never there; false when the store cannot be read or written.
bool DeleteRegistryValue(const std::string& subkey, const std::string& name);

// The values an installation writes: under kPackageRegistryKey (app/startup.h) the package name,
// version and program folder, and the uninstall entry that names the remover.
inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrel_PC";
inline constexpr const char* kProductValues[] = {"PackageName", "Version", "InstPath"};
inline constexpr const char* kUninstallValues[] = {"DisplayIcon", "DisplayName",     "DisplayVersion",
                                                   "Publisher",   "UninstallString", "Version"};

}  // namespace kestrel
