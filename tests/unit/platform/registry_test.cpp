// The registry as a folder tree: RegGetValueA's and RegDeleteKeyValueA's contracts on real files.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/support/kx_test_tmp.h"
#include "platform/win_error.h"

namespace {

// Reads and deletes registry values that are stored as files and checks the codes and sizes
// against the Windows contract. The fixture points KX_REGISTRY_DIR at a temporary folder, and
// putValue lays a value down the way the code expects it: the key's parts become nested folders,
// and the file name joins the value name and its type. The tests then call registryGetValue and
// registryDeleteValue with this key and look at the files left behind. The last test stands apart
// from the fixture, since it sets the variables that choose the folder itself.
const char kKey[] = "SOFTWARE\\kestrelix\\ferrylinker";

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value unsets the variable and "" sets it to empty text, two cases the folder test
    // tells apart. Only the pointer to the name is kept, so the name must outlive the object; the
    // callers pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) {
            // The old value is copied before the change, since setenv may invalidate the pointer
            // that getenv returned.
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

class Registry : public ::testing::Test {
protected:
    Registry() : env_("KX_REGISTRY_DIR", tmp_.path().c_str()) {}

    std::string keyFolder() const {
        return tmp_.path() + "/HKEY_CURRENT_USER/SOFTWARE/kestrelix/ferrylinker";
    }
    // Writes the value file as an installer would: the bytes without a terminator.
    void putValue(const std::string& fileName, const std::string& bytes) const {
        std::filesystem::create_directories(keyFolder());
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before a test reads it. An existing file is emptied first, which lets a table reuse one
        // value name.
        std::ofstream(keyFolder() + "/" + fileName, std::ios::binary) << bytes;
    }

    // Declared before env_, because members are built in this order and env_ takes the path from
    // it. On the way out the variable is restored before the folder object goes.
    KxTestTmp tmp_;
    ScopedEnv env_;
};

TEST_F(Registry, TextIsReadWithItsTerminatorCounted) {
    struct Case {
        std::string stored;
        uint32_t buffer;
        uint32_t code;
        uint32_t size;
    } cases[] = {
        {"E", 6, ERROR_SUCCESS, 2},
        {"E:", 6, ERROR_SUCCESS, 3},
        {"", 6, ERROR_SUCCESS, 1},
        {"E:\\ab", 6, ERROR_SUCCESS, 6},      // five characters fill the six bytes
        {"E:\\abc", 6, ERROR_MORE_DATA, 7},   // one more asks for a larger buffer
        {"Drive letter", 6, ERROR_MORE_DATA, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        putValue("Drive.REG_SZ", c.stored);
        char buf[64];
        // The fill makes a write visible: after ERROR_MORE_DATA the first byte must still be x.
        memset(buf, 'x', sizeof(buf));
        // The size goes in as the room offered and comes out as the bytes needed with the
        // terminator. Five characters need 5 + 1 = 6 and fit; six need 7, which is reported with
        // ERROR_MORE_DATA.
        uint32_t size = c.buffer;
        EXPECT_EQ(registryGetValue(RegistryHive::CurrentUser, kKey, "Drive", RRF_RT_REG_SZ, buf,
                                   &size),
                  c.code);
        EXPECT_EQ(size, c.size);
        if (c.code == ERROR_SUCCESS) {
            EXPECT_EQ(std::string(buf, size), c.stored + '\0');
        } else {
            EXPECT_EQ(buf[0], 'x') << "nothing is stored when the buffer is too small";
        }
        // Without a buffer only the size is answered.
        uint32_t needed = 0;
        // Asking for the size succeeds even though needed starts at 0, so no room has to be
        // claimed.
        EXPECT_EQ(registryGetValue(RegistryHive::CurrentUser, kKey, "Drive", RRF_RT_REG_SZ,
                                   nullptr, &needed),
                  ERROR_SUCCESS);
        EXPECT_EQ(needed, c.stored.size() + 1);
    }
}

TEST_F(Registry, MissingKeysValuesAndOtherTypes) {
    char buf[6];
    uint32_t size = sizeof(buf);
    auto get = [&](const char* key, const char* name) {
        // The call overwrites the size, so it is set again for each lookup.
        size = sizeof(buf);
        return registryGetValue(RegistryHive::CurrentUser, key, name, RRF_RT_REG_SZ, buf, &size);
    };
    // Nothing at all yet, not even the registry folder.
    EXPECT_EQ(get(kKey, "Drive"), ERROR_FILE_NOT_FOUND);
    std::filesystem::create_directories(keyFolder());
    EXPECT_EQ(get(kKey, "Drive"), ERROR_FILE_NOT_FOUND);
    // A value of the same name with another type only.
    putValue("Drive.REG_DWORD", std::string("\x05\0\0\0", 4));
    // The value exists but not as text, which is reported differently from a value that is
    // missing.
    EXPECT_EQ(get(kKey, "Drive"), ERROR_UNSUPPORTED_TYPE);
    // A value whose name merely begins with the asked name is another value.
    putValue("Drive.old.REG_SZ", "F");
    EXPECT_EQ(get(kKey, "Drive.old"), ERROR_SUCCESS);
    EXPECT_STREQ(buf, "F");
    // Drive.old.REG_SZ also starts with "Drive." and ends in the right type, so a loose match on
    // the file name would wrongly return F here.
    EXPECT_EQ(get(kKey, "Drive"), ERROR_UNSUPPORTED_TYPE);
    // The key path is case-sensitive, like the folders that hold it.
    putValue("Drive.REG_SZ", "E");
    EXPECT_EQ(get("SOFTWARE\\Kestrelix\\ferrylinker", "Drive"), ERROR_FILE_NOT_FOUND);
    // The REG_DWORD file still lies beside the new one, so the type that was asked for decides
    // which is read.
    EXPECT_EQ(get(kKey, "Drive"), ERROR_SUCCESS);
}

TEST_F(Registry, NamesThatCannotBeFolderOrFileNamesAreRefused) {
    putValue("Drive.REG_SZ", "E");
    // A sibling value that a path escape could reach.
    std::filesystem::create_directories(tmp_.path() + "/HKEY_CURRENT_USER/SOFTWARE/kestrelix/x");
    struct Case {
        const char* key;
        // A std::string is needed for the last row, whose 7 bytes hold a zero after "Drive". Cut
        // at that zero, the name would match the stored value.
        std::string name;
    } cases[] = {
        {"SOFTWARE\\kestrelix\\..\\kestrelix\\ferrylinker", "Drive"},
        {"SOFTWARE\\kestrelix\\.\\ferrylinker", "Drive"},
        {"SOFTWARE\\\\kestrelix\\ferrylinker", "Drive"},
        {"SOFTWARE\\kestrelix\\ferrylinker\\", "Drive"},
        {"SOFTWARE/kestrelix/ferrylinker", "Drive"},
        {kKey, "../ferrylinker/Drive"},
        {kKey, ".."},
        {kKey, ""},
        {kKey, std::string("Drive\0x", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.name);
        char buf[6];
        uint32_t size = sizeof(buf);
        EXPECT_EQ(registryGetValue(RegistryHive::CurrentUser, c.key, c.name, RRF_RT_REG_SZ, buf,
                                   &size),
                  ERROR_INVALID_PARAMETER);
        // Deleting has to refuse the same names. Followed as a plain path, "../ferrylinker/Drive"
        // would lead back to the stored value, which the check after the loop expects to find.
        EXPECT_EQ(registryDeleteValue(RegistryHive::CurrentUser, c.key, c.name),
                  ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(std::filesystem::exists(keyFolder() + "/Drive.REG_SZ"));
}

TEST_F(Registry, AValueThatIsNoRegularFileFailsAtOnce) {
    std::filesystem::create_directories(keyFolder());
    // A FIFO would block a reader until someone writes to it.
    ASSERT_EQ(mkfifo((keyFolder() + "/Drive.REG_SZ").c_str(), 0600), 0);
    char buf[6];
    uint32_t size = sizeof(buf);
    // The file name is exactly that of a text value, so the error comes from the kind of file and
    // not from a missing value.
    EXPECT_EQ(registryGetValue(RegistryHive::CurrentUser, kKey, "Drive", RRF_RT_REG_SZ, buf, &size),
              ERROR_GEN_FAILURE);
}

TEST_F(Registry, DeleteRemovesTheValueOfAnyTypeAndKeepsTheKey) {
    putValue("Drive.REG_SZ", "E");
    putValue("Other.REG_SZ", "x");
    EXPECT_EQ(registryDeleteValue(RegistryHive::CurrentUser, kKey, "Drive"), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(keyFolder() + "/Drive.REG_SZ"));
    EXPECT_TRUE(std::filesystem::exists(keyFolder() + "/Other.REG_SZ"));
    EXPECT_EQ(registryDeleteValue(RegistryHive::CurrentUser, kKey, "Drive"),
              ERROR_FILE_NOT_FOUND);

    putValue("Drive.REG_DWORD", std::string("\x05\0\0\0", 4));
    // Only the REG_DWORD file is left by now, so this success shows that the delete is not limited
    // to text values.
    EXPECT_EQ(registryDeleteValue(RegistryHive::CurrentUser, kKey, "Drive"), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(keyFolder() + "/Drive.REG_DWORD"));
    EXPECT_TRUE(std::filesystem::is_directory(keyFolder()));

    EXPECT_EQ(registryDeleteValue(RegistryHive::CurrentUser, "SOFTWARE\\nobody", "Drive"),
              ERROR_FILE_NOT_FOUND);
}

TEST(RegistryFolder, ChosenFromTheEnvironment) {
    KxTestTmp tmp;
    const std::string home = tmp.path() + "/home";
    const std::string config = tmp.path() + "/config";
    const std::string own = tmp.path() + "/own";
    struct Case {
        // In both variable fields null means unset and "" means set but empty; either way the next
        // choice is used.
        const char* registryDir;
        const char* xdgConfig;
        std::string expected;
    } cases[] = {
        {own.c_str(), config.c_str(), own},
        {"", config.c_str(), config + "/kx-registry"},
        {nullptr, config.c_str(), config + "/kx-registry"},
        {nullptr, "", home + "/.config/kx-registry"},
        {nullptr, nullptr, home + "/.config/kx-registry"},
    };
    ScopedEnv homeEnv("HOME", home.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Both objects end with the loop body, so every row starts from the outer environment.
        ScopedEnv a("KX_REGISTRY_DIR", c.registryDir);
        ScopedEnv b("XDG_CONFIG_HOME", c.xdgConfig);
        // The hive's name is added below whichever folder was chosen.
        EXPECT_EQ(registryHiveFolder(RegistryHive::CurrentUser), c.expected + "/HKEY_CURRENT_USER");
    }
}

}  // namespace
