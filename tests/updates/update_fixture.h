#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kvr::updates::testing {

// Every test gets a private per-user folder (the updater keeps its flag,
// work folders and the highest verified version there).
class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("APPDATA");
        ::setenv("XDG_CONFIG_HOME", (m_tmp / "config").c_str(), 1);
    }
    kvr::test::TempDir m_tmp;
};

// One member of a test archive. `unix_mode` (with its file type bits) is
// stored as the entry's Unix attributes when not zero.
struct Entry {
    std::string name;
    std::string data;
    unsigned unix_mode = 0;
};

// The bytes of a zip archive holding the entries, in order.
std::string make_zip(const std::vector<Entry>& entries);

}  // namespace kvr::updates::testing
