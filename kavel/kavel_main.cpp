// Kavel: the DMI service layer daemon.
#include <cstdio>

#include "kavel/sl_frame.h"

int main(int argc, char** argv) {
    int rc = kavel_main(argc, argv);
    std::fflush(stdout);
    return rc;
}
