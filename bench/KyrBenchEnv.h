#pragma once
// A minimal environment for benchmarks: a real clock, an optional log (m_log), /tmp as the root folder.

#include "tests/Support/CKyrPlainEnv.h"

class CKyrBenchEnv : public CKyrPlainEnv
{
public:
    using CKyrPlainEnv::CKyrPlainEnv;
};
