// Every file of the data folder against what a restore, a sync tool, another account or an older build may leave
// in its place: a FIFO, a link to a device, a huge sparse file, a link to a file elsewhere, a folder, another
// account's file. Each reader treats it as missing or invalid, or answers one error that names the file; none
// waits, reads without bound or follows the link, and every writer replaces the name instead of writing through it.
// Run as root and, once more, as the unprivileged account.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/instance_lock.h"
#include "base/paths.h"
#include "records/role_store.h"
#include "records/window_state_file.h"
#include "shell/first_run_window.h"
#include "shell/single_instance.h"
#include "sidecars/cluster_files.h"
#include "sidecars/launch.h"
#include "sidecars/leftovers.h"
#include "sidecars/pairing.h"
#include "sidecars/syncthing_config.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Planted { Fifo, LinkToDevZero, HugeSparseFile, LinkToAFileElsewhere, Folder, AnotherAccountsFile };

const char* planted_name(Planted planted) {
    switch (planted) {
        case Planted::Fifo:
            return "a FIFO";
        case Planted::LinkToDevZero:
            return "a link to /dev/zero";
        case Planted::HugeSparseFile:
            return "a 3 GiB sparse file";
        case Planted::LinkToAFileElsewhere:
            return "a link to a file elsewhere";
        case Planted::Folder:
            return "a folder";
        case Planted::AnotherAccountsFile:
            return "another account's file";
    }
    return "?";
}

struct Place {
    fs::path data;       // the data folder
    fs::path bin;        // a binaries folder without any program
    fs::path at;         // the file under test
    fs::path elsewhere;  // the file outside the data folder that a link points to
};

void put(const fs::path& path, std::string_view text, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

void plant(const Place& place, Planted planted, std::string_view valid) {
    fs::create_directories(place.at.parent_path());
    switch (planted) {
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(place.at.c_str(), 0600), 0);
            break;
        case Planted::LinkToDevZero:
            fs::create_symlink("/dev/zero", place.at);
            break;
        case Planted::HugeSparseFile:
            put(place.at, valid, 0600);
            ASSERT_EQ(::truncate(place.at.c_str(), off_t{3} << 30), 0);
            break;
        case Planted::LinkToAFileElsewhere:
            fs::create_symlink(place.elsewhere, place.at);
            break;
        case Planted::Folder:
            fs::create_directory(place.at);
            break;
        case Planted::AnotherAccountsFile:
            put(place.at, valid, 0644);
            ASSERT_EQ(::chown(place.at.c_str(), 65534, 65534), 0);
            break;
    }
}

// The writer put a file of its own under the name: a regular file of this account, not what was planted.
void expect_own_file(const fs::path& path, std::optional<mode_t> mode = std::nullopt) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
    EXPECT_EQ(info.st_uid, ::geteuid()) << path;
    EXPECT_LT(info.st_size, 4096) << path;
    if (mode) {
        EXPECT_EQ(info.st_mode & 07777, *mode) << path;
    }
}

std::string read_text(const fs::path& path) {
    return test::read_all(path);
}

struct DataFile {
    std::string name;   // below the data folder
    std::string valid;  // what a good file holds; the file a link points to holds it too
    // Runs the file's readers and writers against what was planted, and checks their answers.
    std::function<void(const Place&, Planted)> use;
};

std::vector<DataFile> data_files() {
    const std::string role = R"({"role":"client","hub_api_url":"http://planted","api_port":8000})";
    return {
        {"role.json", role,
         [](const Place& place, Planted planted) {
             EXPECT_EQ(load_role_config(), std::nullopt);
             EXPECT_EQ(tighten_exposed_role_file(), std::nullopt);
             auto written = write_role_config("server", "http://127.0.0.1:8000", 8000);
             if (planted == Planted::Folder) {
                 ASSERT_FALSE(written);
                 EXPECT_EQ(written.error().full_text(), "writing role.json");
                 return;
             }
             ASSERT_TRUE(written) << written.error().full_text();
             expect_own_file(place.at, 0600);
             ASSERT_TRUE(load_role_config());
             EXPECT_EQ(load_role_config()->hub_api_url, "http://127.0.0.1:8000");
         }},
        {"window-state.json", R"({"main-0":{"x":1.0,"y":2.0,"w":300.0,"h":200.0}})",
         [](const Place& place, Planted planted) {
             EXPECT_TRUE(load_window_state().empty());
             auto written = write_window_state({{"main-0", WinGeom{5, 6, 700, 500}}});
             if (planted == Planted::Folder) {
                 EXPECT_FALSE(written);
                 return;
             }
             ASSERT_TRUE(written) << written.error().full_text();
             expect_own_file(place.at);
             const auto saved = load_window_state();
             ASSERT_TRUE(saved.contains("main-0"));
             EXPECT_EQ(saved.at("main-0").w, 700);
         }},
        {"server-secret", std::string(64, 'a'),
         [](const Place& place, Planted planted) {
             const auto secret = sidecars::resolve_server_secret(place.data);
             EXPECT_EQ(secret.size(), 64U);
             EXPECT_NE(secret, std::string(64, 'a'));
             if (planted == Planted::Folder) return;
             expect_own_file(place.at, 0600);
             EXPECT_EQ(read_text(place.at), secret);
         }},
        {"node-pairing.code", std::string(32, 'b'),
         [](const Place& place, Planted planted) {
             const auto code = sidecars::resolve_pairing_code(place.data);
             EXPECT_EQ(code.size(), 32U);
             EXPECT_NE(code, std::string(32, 'b'));
             if (planted == Planted::Folder) return;
             expect_own_file(place.at, 0600);
             EXPECT_EQ(read_text(place.at), code);
         }},
        {"postgres-password", std::string(48, 'c'),
         [](const Place& place, Planted planted) {
             auto password = sidecars::resolve_database_password(place.data);
             // A password that cannot be kept would lock every later start out of the cluster: no start uses it.
             if (planted == Planted::Folder) {
                 EXPECT_FALSE(password);
                 return;
             }
             ASSERT_TRUE(password) << password.error().full_text();
             EXPECT_EQ(password->size(), 48U);
             EXPECT_NE(*password, std::string(48, 'c'));
             expect_own_file(place.at, 0600);
             EXPECT_EQ(read_text(place.at), *password);
         }},
        {"pgpass", "127.0.0.1:54329:*:keelbay_v2:planted\n",
         [](const Place& place, Planted planted) {
             put(sidecars::database_password_path(place.data), "pw", 0600);
             auto written = sidecars::write_pgpass_file(place.data);
             fs::remove(sidecars::database_password_path(place.data));
             if (planted == Planted::Folder) {
                 EXPECT_EQ(written, std::nullopt);
                 return;
             }
             EXPECT_EQ(written, place.at);
             expect_own_file(place.at, 0600);
             EXPECT_EQ(read_text(place.at),
                       sidecars::database_socket_dir(place.data).string() + ":54329:*:keelbay_v2:pw\n");
         }},
        {"syncthing/config.xml", "<configuration><gui><user>u</user><password>p</password></gui></configuration>",
         [](const Place& place, Planted) {
             // Syncthing is not started on a configuration that cannot be read: one error that names it.
             auto prepared = sidecars::prepare_syncthing_home(place.bin, place.data, 5s);
             ASSERT_FALSE(prepared);
             EXPECT_NE(prepared.error().full_text().find("cannot read " + place.at.string() + ": "), std::string::npos)
                 << prepared.error().full_text();
             EXPECT_FALSE(fs::exists(fs::symlink_status(sidecars::syncthing_password_path(place.data))));
         }},
        {"syncthing-gui-password", "planted password",
         [](const Place& place, Planted planted) {
             // Without a configuration a new password is written, then generate runs (and, with no program here,
             // fails).
             auto prepared = sidecars::prepare_syncthing_home(place.bin, place.data, 5s);
             ASSERT_FALSE(prepared);
             if (planted == Planted::Folder) {
                 EXPECT_NE(prepared.error().full_text().find("cannot write " + place.at.string()), std::string::npos)
                     << prepared.error().full_text();
                 return;
             }
             EXPECT_NE(prepared.error().full_text().find("cannot run syncthing generate"), std::string::npos)
                 << prepared.error().full_text();
             expect_own_file(place.at, 0600);
             EXPECT_EQ(read_text(place.at).size(), 48U);
         }},
        {"node-agent/config.json", R"({"hub_url":"http://planted","node_id":"n","node_token":"t"})",
         [](const Place& place, Planted) { EXPECT_FALSE(sidecars::agent_config_is_paired(place.at)); }},
        {std::string(kCredentialsFileName), "Username : planted\nPassword : planted\n",
         [](const Place& place, Planted) { EXPECT_EQ(read_first_run_credentials(place.data), std::nullopt); }},
        {std::string(sidecars::kServiceGroupsFileName), "boot x\n",
         [](const Place& place, Planted planted) {
             sidecars::record_service_group(place.data, sidecars::SidecarKind::Syncthing, ::getpid());
             if (planted == Planted::Folder) return;
             expect_own_file(place.at, 0600);
             EXPECT_EQ(sidecars::parse_service_record(read_text(place.at)).groups.size(), 1U);
         }},
        {std::string(kInstanceLockFileName), "",
         [](const Place& place, Planted planted) {
             // The lock's content is never read: a large file of this account is as good as an empty one.
             auto lock = InstanceLock::try_acquire(place.at);
             if (planted == Planted::HugeSparseFile) {
                 ASSERT_TRUE(lock) << lock.error().full_text();
                 EXPECT_TRUE(*lock);
                 return;
             }
             EXPECT_FALSE(lock) << planted_name(planted);
         }},
    };
}

TEST(DataFolderFiles, NothingPlantedInPlaceOfAFileHangsGrowsOrIsWrittenThrough) {
    test::TempHome home;
    test::TempDir outside("ostrel-outside");
    test::TempDir bin("ostrel-bin");
    test::ScopedEnv no_secret("KEELBAY_V2_SECRET", nullptr);
    test::ScopedEnv no_code("KEELBAY_V2_PAIRING_CODE", nullptr);
    test::LogCapture logs({"keel_bay_v2", "keel_bay_v2::sidecars"});
    auto data = prepare_app_data_dir();
    ASSERT_TRUE(data) << data.error().full_text();

    std::vector<Planted> kinds = {Planted::Fifo, Planted::HugeSparseFile, Planted::LinkToAFileElsewhere,
                                  Planted::Folder};
    if (::geteuid() == 0) {
        kinds.push_back(Planted::AnotherAccountsFile);  // only root can make one
    } else {
        // Only where a writer that followed the link could not replace the machine's /dev/zero.
        kinds.push_back(Planted::LinkToDevZero);
    }

    for (const auto& file : data_files()) {
        for (const Planted planted : kinds) {
            SCOPED_TRACE(file.name + " as " + planted_name(planted));
            const Place place{*data, bin.path(), *data / file.name, outside.path() / "elsewhere"};
            put(place.elsewhere, file.valid, 0644);
            plant(place, planted, file.valid);
            file.use(place, planted);
            // Nothing outside the data folder changed.
            EXPECT_EQ(read_text(place.elsewhere), file.valid);
            struct stat info {};
            ASSERT_EQ(::stat(place.elsewhere.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0644U);
            EXPECT_EQ(info.st_uid, ::geteuid());
            fs::remove_all(place.at);
            fs::remove_all(*data / "syncthing");
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator{}), 1);
    // No reader took in a sparse file or /dev/zero: the whole run stays far below their 3 GiB and more.
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024L) << "peak resident size in KiB";
}

// An older build or a restore may have left the secrets readable by every account: they are kept, and narrowed to
// the owner alone, each with an info line that names it.
TEST(DataFolderFiles, SecretsOthersCouldReadAreKeptAndNarrowed) {
    test::TempHome home;
    test::ScopedEnv no_secret("KEELBAY_V2_SECRET", nullptr);
    test::ScopedEnv no_code("KEELBAY_V2_PAIRING_CODE", nullptr);
    test::LogCapture logs({"keel_bay_v2", "keel_bay_v2::sidecars"});
    auto data = prepare_app_data_dir();
    ASSERT_TRUE(data) << data.error().full_text();
    struct Case {
        const char* name;
        std::function<std::string()> resolve;
    };
    const Case cases[] = {
        {"server-secret", [&] { return sidecars::resolve_server_secret(*data); }},
        {"node-pairing.code", [&] { return sidecars::resolve_pairing_code(*data); }},
        {"postgres-password", [&] { return sidecars::resolve_database_password(*data).value_or("(failed)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = *data / c.name;
        put(path, "kept-value\n", 0644);
        EXPECT_EQ(c.resolve(), "kept-value");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600U);
        EXPECT_TRUE(logs.contains(
            fmt::format("info {} could be read by other accounts (mode 0644); it is now readable by its owner only",
                        path.native())));
    }
}

}  // namespace
}  // namespace ostrel
