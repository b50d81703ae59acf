// Helpers of the launcher tests: a temporary directory with a registry file.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

struct temp_dir {
    std::string path;
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zel-lnch-XXXXXX";
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes a file (making its directories); `mode` 0755 makes a script.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
};

// A registry file in a temporary directory, named by ZEL_REGISTRY while it lives.
struct registry_env {
    temp_dir dir;
    std::string path = dir.file("registry.reg");
    registry_env() { ::setenv("ZEL_REGISTRY", path.c_str(), 1); }
    ~registry_env() { ::unsetenv("ZEL_REGISTRY"); }
    // Replaces the registry with REGEDIT4 text (the header is added).
    void set(const std::string& body) const { std::ofstream(path) << "REGEDIT4\n\n" << body; }
};
