#pragma once
// Folders of crash dumps and backed-up logs under the test's root folder, with files whose birth
// time the test chooses: the file system double reports the planted times in folder listings
// (files it was told nothing about keep their real ones), so ages and the newest-first order do not
// depend on the file system's clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "KyrUc/Client/CKyrUpdClientDumps.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestFileSystem.h"

namespace KyrDumpsTest {

using TNames = std::vector<std::string>;
constexpr int64_t kDay = 24LL * 3600 * 10000000; // in file-time units

class CBirthTimes : public CKyrTestFileSystem
{
public:
    void Plant(const std::wstring& name, int64_t fileTime)
    {
        std::lock_guard<std::mutex> guard(m_timesMutex);
        m_times[name] = fileTime;
    }
    HANDLE FindFirst(const std::wstring& pattern, WIN32_FIND_DATAW& entry) override
    {
        HANDLE search = CKyrTestFileSystem::FindFirst(pattern, entry);
        if (search != INVALID_HANDLE_VALUE)
            Apply(entry);
        return search;
    }
    bool FindNext(HANDLE search, WIN32_FIND_DATAW& entry) override
    {
        if (!CKyrTestFileSystem::FindNext(search, entry))
            return false;
        Apply(entry);
        return true;
    }

private:
    void Apply(WIN32_FIND_DATAW& entry)
    {
        std::lock_guard<std::mutex> guard(m_timesMutex);
        auto it = m_times.find(entry.cFileName);
        if (it == m_times.end())
            return;
        entry.ftCreationTime.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(it->second));
        entry.ftCreationTime.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(it->second) >> 32);
    }

    std::mutex m_timesMutex;
    std::map<std::wstring, int64_t> m_times;
};

// The whole content of one gzip member; empty when it is none.
inline std::string Gunzip(const std::vector<char>& zip)
{
    std::string out;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data()));
    stream.avail_in = static_cast<uInt>(zip.size());
    char buffer[65536];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

// Bytes that do not compress.
inline std::string Noise(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random() & 0xff);
    return data;
}

class CDumpsFixture
{
public:
    static constexpr const char* DMP = "!dmp";
    static constexpr const char* LOGS = "LogBackups";

    std::string Path(const char* folder, const std::string& name) const
    {
        return KyrTestEnv().RootFolderPath() + "/" + folder + "/" + name;
    }
    // Writes the file, born ageDays days ago (a negative age lies in the future).
    void Put(const char* folder, const std::string& name, const std::string& content, double ageDays)
    {
        std::filesystem::create_directories(KyrTestEnv().RootFolderPath() + "/" + folder);
        std::ofstream(Path(folder, name), std::ios::binary) << content;
        m_fs.Plant(KyrUtf8ToWide(name), m_now - static_cast<int64_t>(ageDays * static_cast<double>(kDay)));
    }
    bool Exists(const char* folder, const std::string& name) const
    {
        return std::filesystem::exists(std::filesystem::symlink_status(Path(folder, name)));
    }

    template <class TRecord> static std::vector<std::string> Names(const std::vector<TRecord>& records)
    {
        std::vector<std::string> names;
        for (const TRecord& record : records)
            names.push_back(record.m_fileName);
        return names;
    }

    CBirthTimes m_fs;
    const int64_t m_now = KyrFileTimeNow();
};

} // namespace KyrDumpsTest
