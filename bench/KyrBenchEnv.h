#pragma once
// A minimal environment for benchmarks: a real clock, an optional log (m_log), /tmp as the root folder.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/Support/CKyrPlainEnv.h"

class CKyrBenchEnv : public CKyrPlainEnv
{
public:
    using CKyrPlainEnv::CKyrPlainEnv;
};

// The environment of a benchmark program that works in a temporary folder of its own (under TMPDIR,
// else /tmp; named from prefix): installed while it lives, the folder removed with everything in it
// at the end. m_path is empty when the folder could not be made.
class CKyrBenchTempEnv : public CKyrBenchEnv
{
public:
    explicit CKyrBenchTempEnv(const char* prefix)
    {
        KyrSetEnv(this);
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~CKyrBenchTempEnv() override
    {
        KyrSetEnv(nullptr);
        if (!m_path.empty())
            std::filesystem::remove_all(m_path);
    }

    std::string m_path;
};
