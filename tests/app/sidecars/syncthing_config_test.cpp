// Syncthing never starts with a GUI that any local account could drive: before its first start the application
// has `syncthing generate` write a configuration with a GUI user and a random password, kept in a 0600 file and
// handed over on standard input; a configuration without a password gets one at the next start, with a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sidecars/launch.h"
#include "sidecars/syncthing_config.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Written by tests before the first start: the options they need, and no GUI password.
constexpr std::string_view kSeededConfig = R"(<configuration version="36">
    <gui enabled="true" tls="false">
        <address>127.0.0.1:8384</address>
    </gui>
    <options>
        <relaysEnabled>false</relaysEnabled>
    </options>
</configuration>
)";

class SyncthingConfigTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path bin = make_bin_dir(root.path());
    fs::path data = root.path() / "KeelTwo";
    fs::path home = data / "syncthing";
    fs::path records = root.path() / "records";
    ScopedEnv record_env{"OSTREL_STANDIN_RECORD_DIR", records.string()};
    ScopedEnv mode_env{"OSTREL_STANDIN_MODE", "exit:0"};
    ScopedEnv generate_env{"OSTREL_STANDIN_GENERATE", std::nullopt};
    LogCapture logs;

    void SetUp() override {
        fs::create_directories(records);
        fs::create_directories(data);
    }

    // Starts Syncthing through the launcher and waits for its stand-in to end.
    Result<void> start() {
        Sidecar syncthing{.kind = SidecarKind::Syncthing};
        auto started = spawn_sidecar(syncthing, bin, data, 8000);
        if (started) (void)syncthing.child->wait();
        return started;
    }

    void seed(std::string_view config) {
        fs::create_directories(home);
        std::ofstream(home / "config.xml") << config;
    }

    // Warnings about Syncthing's configuration (a stand-in that exits at once draws others, about its group).
    std::vector<std::string> warnings() const {
        std::vector<std::string> found;
        for (const auto& line : logs.lines()) {
            if (line.starts_with("warning Syncthing's configuration")) found.push_back(line);
        }
        return found;
    }
};

TEST_F(SyncthingConfigTest, FirstStartGeneratesAPasswordThatOnlyStandardInputCarries) {
    ASSERT_TRUE(start());
    auto generated = read_records(records, "syncthing-generate");
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0]["argv"],
              nlohmann::json({(bin / "syncthing").string(), "generate", "--home", home.string(), "--gui-user",
                              "keelbay_v2", "--gui-password", "-", "--no-default-folder", "--skip-port-probing"}));

    auto password = read_all(syncthing_password_path(data));
    EXPECT_EQ(password.size(), 48u);
    EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(generated[0]["stdin"], password) << "the password reaches Syncthing on standard input, whole";
    EXPECT_EQ(file_mode(syncthing_password_path(data)), 0600u);
    EXPECT_EQ(file_mode(home), 0700u);
    EXPECT_TRUE(syncthing_gui_has_password(read_all(home / "config.xml")));
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << "a first start is no cause for a warning";

    // The served command line is unchanged, and starts only after the configuration was written.
    auto served = read_records(records, "syncthing");
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]["argv"][1], "serve");
    EXPECT_LT(generated[0]["started_ns"].get<std::int64_t>(), served[0]["started_ns"].get<std::int64_t>());

    // A restart finds the password in place and generates nothing.
    ASSERT_TRUE(start());
    EXPECT_EQ(read_records(records, "syncthing-generate").size(), 1u);
    EXPECT_EQ(read_all(syncthing_password_path(data)), password);
}

TEST_F(SyncthingConfigTest, AConfigurationWithoutPasswordGetsOneWithAWarning) {
    seed(kSeededConfig);
    ASSERT_TRUE(start());
    ASSERT_EQ(read_records(records, "syncthing-generate").size(), 1u);
    EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                              "warning Syncthing's configuration {} has no GUI password: setting user \"keelbay_v2\" "
                              "and a new password, kept in {}",
                              (home / "config.xml").string(), syncthing_password_path(data).string())});
    EXPECT_EQ(file_mode(syncthing_password_path(data)), 0600u);
    EXPECT_EQ(read_records(records, "syncthing-generate")[0]["stdin"], read_all(syncthing_password_path(data)));
}

// The password file is rewritten whenever the configuration needs a new password: whatever an older build, a
// restore or another program left under its name is replaced by a new owner-only file, never written through.
TEST_F(SyncthingConfigTest, ARewrittenPasswordFileIsOwnerOnlyAndNeverWrittenThroughALink) {
    const auto password_path = syncthing_password_path(data);
    const auto notes = root.path() / "notes.txt";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"an older file readable by all",
         [&] {
             std::ofstream(password_path) << "old";
             fs::permissions(password_path, fs::perms(0644), fs::perm_options::replace);
         }},
        {"a link to a file elsewhere", [&] { fs::create_symlink(notes, password_path); }},
        {"a link to a missing file elsewhere", [&] { fs::create_symlink(root.path() / "absent", password_path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(password_path);
        std::ofstream(notes) << "my notes";
        fs::permissions(notes, fs::perms(0644), fs::perm_options::replace);
        fs::remove_all(home);
        seed(kSeededConfig);
        c.plant();
        ASSERT_TRUE(start());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(password_path)));
        EXPECT_EQ(file_mode(password_path), 0600u);
        const auto password = read_all(password_path);
        EXPECT_EQ(password.size(), 48u);
        EXPECT_EQ(read_records(records, "syncthing-generate").back()["stdin"], password);
        EXPECT_EQ(read_all(notes), "my notes");
        EXPECT_EQ(file_mode(notes), 0644u);
        EXPECT_FALSE(fs::exists(root.path() / "absent"));
    }
}

TEST_F(SyncthingConfigTest, AConfigurationWithPasswordIsLeftAloneAndItsFolderNarrowed) {
    // An older build made the folder with the umask's mode, and a user may have chosen a password of their own.
    seed(R"(<configuration><gui enabled="true"><user>me</user><password>$2a$10$abc</password></gui></configuration>)");
    fs::permissions(home, fs::perms(0755), fs::perm_options::replace);
    ASSERT_TRUE(start());
    EXPECT_TRUE(read_records(records, "syncthing-generate").empty());
    EXPECT_FALSE(fs::exists(syncthing_password_path(data)));
    EXPECT_EQ(file_mode(home), 0700u);
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(SyncthingConfigTest, SyncthingIsNotStartedWhenItsGuiCannotBeSecured) {
    struct Case {
        const char* generate_mode;
        std::string cause;
    } cases[] = {
        {"fail", "syncthing generate ended with exit status: 1: standin: generate failed"},
        {"no-password",
         fmt::format("syncthing generate left {} without a GUI password", (home / "config.xml").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generate_mode);
        fs::remove_all(home);
        ScopedEnv mode("OSTREL_STANDIN_GENERATE", c.generate_mode);
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().chain(), (std::vector<std::string>{"spawning Syncthing", "spawn syncthing",
                                                                     "securing Syncthing's GUI", c.cause}));
        EXPECT_TRUE(read_records(records, "syncthing").empty()) << "Syncthing itself never started";
    }
}

TEST(SyncthingGuiPasswordTest, NeedsBothUserAndPasswordInTheGuiElement) {
    struct Case {
        const char* config;
        bool secured;
    } cases[] = {
        {"", false},
        {R"(<gui enabled="true"><user>u</user><password>$2a$10$x</password></gui>)", true},
        {"<gui>\n  <user> u </user>\n  <password>p</password>\n</gui>", true},
        {R"(<gui enabled="true"><user>u</user></gui>)", false},
        {R"(<gui enabled="true"><password>p</password></gui>)", false},
        {R"(<gui enabled="true"><user>u</user><password>  </password></gui>)", false},
        {R"(<gui enabled="true"><user>u</user><password></password></gui>)", false},
        // Elements of the same names elsewhere say nothing about the GUI.
        {R"(<gui enabled="true"></gui><ldap><user>u</user><password>p</password></ldap>)", false},
        {R"(<guiTheme><user>u</user><password>p</password></guiTheme><gui></gui>)", false},
        {R"(<gui enabled="true"><user>u</user><password>p</password>)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(syncthing_gui_has_password(c.config), c.secured) << c.config;
    }
}

}  // namespace
}  // namespace ostrel::sidecars
