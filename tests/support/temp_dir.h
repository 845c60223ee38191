// A fresh private directory per test, removed with all it holds when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

class TempDirTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl = testing::TempDir() + "quirel-XXXXXX";
        dir_ = std::string(mkdtemp(tmpl.data())) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // `name` inside the directory.
    std::string path(const std::string &name) const { return dir_ + name; }

    std::string dir_; // ends in '/'
};
