#pragma once

#include <filesystem>
#include <string>

namespace kvr::updates::internal {

// The values the helper script is written with; every path absolute.
struct HelperValues {
    std::string exe;
    std::filesystem::path install;
    std::filesystem::path staged;
    std::filesystem::path unpack;
    std::filesystem::path archive;
    std::filesystem::path log;
    std::filesystem::path flag;
    std::filesystem::path ok_mark;
    std::filesystem::path swap_tool;
    std::filesystem::path work;
    std::filesystem::path script;
    std::string token;
    int confirm_seconds = 90;
};

// The POSIX sh helper with the values filled in, each quoted so that no
// character of a path can act as shell syntax.
std::string helper_script(const HelperValues& values);

// Single-quoted sh word for any text.
std::string sh_quote(const std::string& text);

}  // namespace kvr::updates::internal
