// Moves every fixed path of the process under a fresh private directory (QUIREL_ROOT), once per
// test process, before anything reads it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testroot {

inline const std::string &quirel_root()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/qrXXXXXX"; // short: socket paths are limited to 107 bytes
        std::string dir = mkdtemp(tmpl);
        for (const char *sub : {"/var/quirel/wav", "/var/quirel/unix_ipc", "/var/quirel/picamera",
                                "/home/quirel/salidas"})
            std::filesystem::create_directories(dir + sub);
        std::filesystem::create_directories(dir + "/tmp");
        setenv("QUIREL_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

} // namespace testroot
