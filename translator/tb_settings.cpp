// Settings and the process-wide data of the translator.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/registry.h"
#include "translator/tb_state.h"

namespace tb {

// Defines the process-wide data and fills the settings. The host name is the first choice for the
// agent's address; a non-empty registry value, or failing that a non-empty environment variable,
// replaces it.
std::atomic<int> conn_state{0};
int dpi_handle = -1;
std::vector<tb_map_entry> map;
std::timed_mutex agent_lock;

namespace {
tb_settings g_settings;
}

tb_settings& settings() { return g_settings; }

void load_settings() {
    auto pick = [](const char* value, const char* env, std::string& out) {
        std::string v;
        if (reg_get_string(PARAMETERS_KEY, value, v) == 0 && !v.empty()) {
            out = v;
            return;
        }
        if (const char* e = std::getenv(env); e && *e) out = e;
    };
    // gethostname gets one byte less than the zeroed buffer holds, so a cut name still ends in
    // NUL.
    char host[257] = {0};
    if (gethostname(host, sizeof host - 1) == 0) g_settings.agent_host = host;
    pick("AgentHost", "TORBIN_AGENT_HOST", g_settings.agent_host);
    pick("AgentCommunity", "TORBIN_COMMUNITY", g_settings.community);
    if (const char* s = std::getenv("TORBIN_TEST_SECOND_MS"); s && *s) {
        const int v = std::atoi(s);
        if (v >= 1 && v <= 1000) g_settings.second_ms = v;
    }
}

int scaled_ms(int seconds) { return seconds * g_settings.second_ms; }
int scaled_s(int seconds) {
    // Rounds up: with second_ms 300, 5 seconds give (1500 + 999) / 1000 = 2; a result of 0 becomes
    // 1.
    const int s = (seconds * g_settings.second_ms + 999) / 1000;
    return s < 1 ? 1 : s;
}
void pause_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(scaled_ms(seconds))); }

}  // namespace tb
