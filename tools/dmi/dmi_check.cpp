// dmi check FILE.mif [--install DMIDIR] [--json]: compiles a MIF file offline and
// prints every compiler message as the service would send it; with --install it
// also commits the component into DMIDIR/sldb.dmi.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mifc/mifc.h"
#include "mifdb/db_check.h"
#include "mifdb/db_lock.h"
#include "mifdb/mifdb.h"
#include "tools/dmi/dmi.h"

namespace {

struct collected {
    int code, line, column;
    std::string text;
};

void collect(void* context, const mif_message& m) {
    static_cast<std::vector<collected>*>(context)->push_back({m.code, m.line, m.column, m.text});
}

// "" when `path` is a file this process can read, else why not.
std::string unreadable_reason(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::strerror(errno);
    std::fclose(f);
    return "";
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int run(const std::vector<std::string>& args) {
    DmiOptions opt;
    if (!dmi_parse_options("check", args, {"json", "quiet"}, {"install"}, opt)) return 2;
    if (opt.positional.size() != 1) return dmi_fail("check", 2, "expects one MIF file (try 'dmi check --help')");
    const std::string& file = opt.positional[0];
    if (std::string why = unreadable_reason(file); !why.empty())
        return dmi_fail("check", 2, "cannot read " + file + ": " + why);
    const std::string* dir = opt.value("install");
    if (dir && !is_directory(*dir)) return dmi_fail("check", 2, "no such directory: " + *dir);

    std::vector<collected> messages;
    mif_sink sink{collect, &messages};
    int result;
    std::uint32_t id = 0;
    db_file_lock lock;
    if (dir) {
        // Writing under a running service would leave it a database it does
        // not know: its next install would take the same id.
        switch (db_lock_take(dir->c_str(), DB_LOCK_EXCLUSIVE, lock)) {
        case DB_LOCK_TAKEN: break;
        case DB_LOCK_BUSY:
            return dmi_fail("check", 1, "the service holds " + *dir + "/" + DB_FILE_NAME +
                                            "; use 'dmi install' instead");
        default:
            return dmi_fail("check", 2, "cannot lock " + db_lock_path(dir->c_str()) + ": " + std::strerror(errno));
        }
    }
    if (dir) {
        // As the service opens it: a damaged file is named and left alone, not
        // replaced by a new database.
        std::string problem;
        const int rc = db_open_checked(dir->c_str(), &problem);
        if (rc != DB_OK)
            return dmi_fail("check", 2, "cannot open " + *dir + "/" + DB_FILE_NAME +
                                            (problem.empty() ? " (code " + std::to_string(rc) + ")" : ": " + problem));
        result = mif_install(file.c_str(), &sink, &id);
        const int flushed = db_flush();
        db_close();
        if (result == MIF_INSTALLED && flushed != DB_OK) result = MIF_COMMIT_FAILED;
    } else {
        result = mif_compile(file.c_str(), &sink);
    }
    const bool ok = result == MIF_INSTALLED;

    if (opt.has("json")) {
        JsonWriter j;
        j.begin_object().field("file", file.c_str());
        j.key("messages").begin_array();
        for (const auto& m : messages) {
            j.begin_object().field("code", m.code).field("line", m.line).field("column", m.column);
            j.field("text", m.text.c_str()).end_object();
        }
        j.end_array();
        j.field("installable", ok);
        if (dir) {
            j.field("installed", ok).field("result", result);
            j.key("component");
            if (ok) j.unum(id);
            else j.null();
        }
        j.end_object().finish();
    } else {
        for (const auto& m : messages) std::printf("%s\n", m.text.c_str());
        if (dir) {
            if (ok) std::printf("installed: component %u\n", static_cast<unsigned>(id));
            else std::printf("not installed: result %d\n", result);
        } else if (ok && !opt.has("quiet")) {
            std::printf("%s: installable\n", file.c_str());
        }
    }
    return ok ? 0 : 1;
}

DmiCommandRegistration reg{{"check", "FILE.mif [--install DMIDIR] [--quiet] [--json]",
                            "compile a MIF file offline; with --install commit it into DMIDIR/sldb.dmi", run}};

}  // namespace
