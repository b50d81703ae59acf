// extagent: serves the SNMP extension agents listed in the registry file through a
// DPI agent. Usage: extagent [-d [level]] [-h hostname] [-c community] [-shm] | --version
#include <cstdio>
#include <cstring>

#include "extagent/snmp_ext_api.h"

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("extagent %s\n", ZEL_VERSION);
        return 0;
    }
    return extagent_main(argc, argv);
}
