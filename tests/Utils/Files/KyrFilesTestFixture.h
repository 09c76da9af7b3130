#pragma once
// A private folder per test, with helpers to make and inspect files in it directly (not through the
// code under test), and a file system that can inject failures.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestFileSystem.h"
#include "tests/Support/KyrTestFiles.h"

class CKyrFilesTest : public testing::Test
{
protected:
    void SetUp() override { m_root = KyrTestEnv().RootFolderPath(); }

    std::string Path(const std::string& name) const { return KyrTestPath(name); }
    std::wstring WPath(const std::string& name) const { return KyrTestWPath(name); }
    void WriteText(const std::string& name, const std::string& text) const { KyrTestWriteFile(name, text); }
    std::string ReadText(const std::string& name) const { return KyrTestReadFile(name); }
    bool Exists(const std::string& name) const { return KyrTestExists(name); }
    void MakeDir(const std::string& name) const { ASSERT_EQ(mkdir(Path(name).c_str(), 0777), 0); }
    int Logged(const std::string& fragment) const { return KyrTestEnv().Capture().Count(fragment); }

    std::string m_root;
    CKyrTestFileSystem m_fs;
};
