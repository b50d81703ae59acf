// extagent: serves the SNMP extension agents listed in the registry file through a
// DPI agent. Usage: extagent [-d [level]] [-h hostname] [-c community] [-shm]
#include "extagent/snmp_ext_api.h"

int main(int argc, char** argv) { return extagent_main(argc, argv); }
