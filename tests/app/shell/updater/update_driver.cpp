// A stand-in for the application's update path, for tests that must kill an install midway or run it as another
// user: the real Linux update client, trusting the test key, on the folder of the executable it is given.
//
//   update_driver install FEED_URL EXECUTABLE   check, then download and install; prints "installed" or the error
//   update_driver start EXECUTABLE              what the application does when it starts: clean up after an update
//   update_driver check FEED_URL EXECUTABLE N   N checks, each with a fresh client; prints the mean in microseconds

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/semver.h"
#include "framework/linux/update_client.h"

int main(int argc, char** argv) {
    using namespace ostrel;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start" && argc == 3) {
        framework::linux_update::update_client_facility().clean_up_after_start(argv[2]);
        return 0;
    }
    const bool check_only = mode == "check" && argc == 5;
    if (!check_only && (mode != "install" || argc != 4)) {
        std::fputs(
            "usage: update_driver install FEED_URL EXECUTABLE | check FEED_URL EXECUTABLE N | start EXECUTABLE\n",
            stderr);
        return 2;
    }
    std::ifstream key_file(TEST_PUBLIC_KEY_B64_FILE);
    std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    framework::UpdateClientSetup setup{.settings = {.endpoints = {argv[2]}, .public_key = key},
                                       .current_version = *parse_semver("0.2.33"),
                                       .executable = argv[3]};
    if (check_only) {
        const int rounds = std::stoi(argv[4]);
        const auto begun = std::chrono::steady_clock::now();
        for (int round = 0; round < rounds; ++round) {
            auto client = framework::linux_update::make_update_client(setup);
            if (!client || !(*client)->check()) return 1;
        }
        const auto spent = std::chrono::steady_clock::now() - begun;
        std::printf("%lld\n", static_cast<long long>(
                                  std::chrono::duration_cast<std::chrono::microseconds>(spent).count() / rounds));
        return 0;
    }
    auto client = framework::linux_update::make_update_client(setup);
    if (!client) {
        std::printf("%s\n", client.error().full_text().c_str());
        return 1;
    }
    auto offer = (*client)->check();
    if (!offer || !*offer) {
        std::printf("%s\n", offer ? "no update" : offer.error().full_text().c_str());
        return 1;
    }
    auto installed = (*client)->download_and_install(**offer);
    std::printf("%s\n", installed ? "installed" : installed.error().full_text().c_str());
    return installed ? 0 : 1;
}
