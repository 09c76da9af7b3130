// A stand-in for the Steam wrapper library, built twice: with the export "KyrGetSteamClient"
// (KyrTestSteamWrapper) and without it (KyrTestSteamWrapperNoExport). Its client answers Init with
// KYR_TEST_STEAM_INIT ("1": true, anything else false) and appends each call it receives as one
// line to the file that KYR_TEST_STEAM_CALLS names. Loading it runs its constructor, which appends
// "loaded by <uid>" to the file that KYR_TEST_STEAM_LOADED names: what a library planted in the
// install folder would run in the launcher's process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "KyrUc/Env/IKyrUcSteamClient.h"

namespace {

void Record(const char* line)
{
    const char* path = getenv("KYR_TEST_STEAM_CALLS");
    if (path == nullptr)
        return;
    if (FILE* file = fopen(path, "a")) {
        fprintf(file, "%s\n", line);
        fclose(file);
    }
}

class CTestSteamClient : public IKyrUcSteamClient
{
public:
    bool Init(int version, uint32_t appId, IKyrEnv* env) override
    {
        char line[128];
        snprintf(line, sizeof(line), "Init %d %u %s", version, appId, env != nullptr ? "env" : "no-env");
        Record(line);
        const char* answer = getenv("KYR_TEST_STEAM_INIT");
        return answer != nullptr && strcmp(answer, "1") == 0;
    }
    void Start() override { Record("Start"); }
    void Reserved2() override { Record("Reserved2"); }
    void Reserved3() override { Record("Reserved3"); }
    void Reserved4() override { Record("Reserved4"); }
    void Reserved5() override { Record("Reserved5"); }
    const char* GetToken() override { return "test-token"; }
};

CTestSteamClient g_client;

__attribute__((constructor)) void Loaded()
{
    const char* path = getenv("KYR_TEST_STEAM_LOADED");
    if (path == nullptr)
        return;
    if (FILE* file = fopen(path, "a")) {
        fprintf(file, "loaded by %u\n", static_cast<unsigned>(getuid()));
        fclose(file);
    }
}

} // namespace

#ifdef KYR_TEST_STEAM_EXPORT
extern "C" __attribute__((visibility("default"))) IKyrUcSteamClient* KyrGetSteamClient()
{
    Record("KyrGetSteamClient");
    return &g_client;
}
#else
extern "C" __attribute__((visibility("default"))) IKyrUcSteamClient* KyrGetSteamClientOther() { return &g_client; }
#endif
