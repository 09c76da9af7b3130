#include "Utils/IKyrEnv.h"

#include <atomic>

namespace {
std::atomic<IKyrEnv*> g_env{nullptr};
}

IKyrEnv* KyrEnv() { return g_env.load(std::memory_order_acquire); }

void KyrSetEnv(IKyrEnv* env) { g_env.store(env, std::memory_order_release); }
