// Test helper: a whole test suite run in a fresh temporary directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

// Makes the directory "<prefix>_<pid>" in the system's temporary folder, empties it and makes
// it the working directory; *old keeps the one to go back to.
inline std::filesystem::path enterTempDir(const std::string& prefix, std::filesystem::path* old) {
    namespace fs = std::filesystem;
    *old = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    return dir;
}

inline void leaveTempDir(const std::filesystem::path& old, const std::filesystem::path& dir) {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}
