// Kavel: the DMI service layer daemon.
#include <cstdio>
#include <cstring>

#include "kavel/sl_frame.h"

// Answers a lone version flag itself and leaves every other command line to kavel_main.
int main(int argc, char** argv) {
    // Tested first because kavel_main rejects these flags as unknown commands with status 2.
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("Kavel %s (DMI Service Layer 01.03.02)\n", ZEL_VERSION);
        return 0;
    }
    int rc = kavel_main(argc, argv);
    std::fflush(stdout);
    return rc;
}
