// The integration tests start PostgreSQL, hub-api and the agent, which may only ever listen inside a
// loopback-only network namespace: the binary re-runs itself through tests/support/in-netns first.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (std::getenv("OSTREL_HUB_TESTS_IN_NETNS") == nullptr) {
        ::setenv("OSTREL_HUB_TESTS_IN_NETNS", "1", 1);
        std::vector<char*> args = {const_cast<char*>(IN_NETNS), const_cast<char*>("/proc/self/exe")};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        // /proc/self/exe would name in-netns' own interpreter after the exec; resolve it first.
        static char self[4096];
        auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) {
            std::perror("readlink /proc/self/exe");
            return 1;
        }
        self[length] = '\0';
        args[1] = self;
        ::execv(IN_NETNS, args.data());
        std::perror("running " IN_NETNS);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
