// Opening a client's MIF path with the client's rights when the service is
// neither root nor the client's user: the mode bits of the path decide.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavel/commands/sl_install.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t SERVICE = 65534, CLIENT = 12345;

TEST(OpenAsClient, ModeBitsOfTheWholePathDecideForAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take two other users";
    char tmpl[] = "/tmp/ci-open-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    chmod(root.c_str(), 0755);
    struct file {
        const char* name;
        mode_t dir_mode, mode;
        int expect;  // 0 opened, else refused
    } files[] = {
        {"readable", 0755, 0644, 0},
        {"owner-only", 0755, 0600, 1},
        {"closed-directory", 0700, 0644, 1},
    };
    for (const file& f : files) {
        fs::create_directory(root / f.name);
        std::ofstream(root / f.name / "x.mif") << "Start Component\n";
        chown((root / f.name).c_str(), SERVICE, SERVICE);
        chown((root / f.name / "x.mif").c_str(), SERVICE, SERVICE);
        chmod((root / f.name).c_str(), f.dir_mode);
        chmod((root / f.name / "x.mif").c_str(), f.mode);
    }
    // The client: a process of its own user that just exists.
    pid_t client = fork();
    if (client == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(CLIENT) != 0 || setuid(CLIENT) != 0) _exit(1);
        pause();
        _exit(0);
    }
    // Wait until the client runs as its user.
    for (int i = 0; i < 200; ++i) {
        struct stat st{};
        if (stat(("/proc/" + std::to_string(client)).c_str(), &st) == 0 && st.st_uid == CLIENT) break;
        usleep(20000);
    }
    // The service side, as an unprivileged user of its own.
    pid_t service = fork();
    if (service == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(SERVICE) != 0 || setuid(SERVICE) != 0) _exit(100);
        int bad = 0;
        for (std::size_t i = 0; i < std::size(files); ++i) {
            int fd = -1;
            int rc = sl_open_as_client((root / files[i].name / "x.mif").c_str(), static_cast<std::uint32_t>(client),
                                       CLIENT, CLIENT, fd);
            if ((rc == 0) != (files[i].expect == 0)) bad |= 1 << i;
            if (fd >= 0) close(fd);
        }
        _exit(bad);
    }
    int status = 0;
    waitpid(service, &status, 0);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    fs::remove_all(root);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit i set: case i decided wrongly";
}

}  // namespace
