// A status file of arbitrary bytes, read as dmi, Lumora and the tests read the
// service's state. A file the reader takes writes back (through the service's
// own writer) to a file that reads the same, with the writer's pid; a refusal
// names the file.
//
// Input: the whole file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/os_error.h"
#include "platform/service.h"

namespace {

std::string g_path;

bool same(const svc_status& a, const svc_status& b) {
    return a.state == b.state && a.controls_accepted == b.controls_accepted && a.checkpoint == b.checkpoint &&
           a.wait_hint == b.wait_hint && a.exit_code == b.exit_code && a.specific_exit_code == b.specific_exit_code &&
           a.service_type == b.service_type && a.pid == b.pid;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/status_fuzz_XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    setenv("ZEL_RUNTIME_DIR", tmpl.c_str(), 1);
    unsetenv("NOTIFY_SOCKET");
    g_path = svc_status_path("Kavel");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream f(g_path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    svc_status st;
    if (svc_read_status_file(g_path, st) != OS_OK) {
        if (os_last_error().rfind(g_path, 0) != 0) std::abort();
        return 0;
    }
    if (std::strlen(svc_state_name(st.state)) == 0) std::abort();
    if (svc_report_status("Kavel", st) != OS_OK) std::abort();
    svc_status back;
    if (svc_read_status("Kavel", back) != OS_OK) std::abort();
    st.pid = getpid();
    if (!same(st, back)) std::abort();
    return 0;
}
