// Helpers of the launcher tests: files in a temporary directory, a registry file.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tests/test_util.h"

// Writes a file below `dir` (making its directories); `mode` 0755 makes a script.
inline std::string write_file(const temp_dir& dir, const std::string& name, const std::string& text,
                              mode_t mode = 0644) {
    std::string p = dir.file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A registry file in a temporary directory, named by ZEL_REGISTRY while it lives.
struct registry_env {
    temp_dir dir;
    std::string path = dir.file("registry.reg");
    registry_env() { ::setenv("ZEL_REGISTRY", path.c_str(), 1); }
    ~registry_env() { ::unsetenv("ZEL_REGISTRY"); }
    // Replaces the registry with REGEDIT4 text (the header is added).
    void set(const std::string& body) const { std::ofstream(path) << "REGEDIT4\n\n" << body; }
};
