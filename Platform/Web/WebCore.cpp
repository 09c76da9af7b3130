#include "Platform/Web/WebCore.h"

#include <atomic>

namespace KyrWeb {

namespace {
std::atomic<WebCore*> g_core{nullptr};
} // namespace

WebCore::WebCore(const WebCoreConfig& config) : m_config(config) { g_core.store(this); }

WebCore::~WebCore()
{
    WebCore* self = this;
    g_core.compare_exchange_strong(self, nullptr);
}

WebCore* WebCore::GetPointer() { return g_core.load(); }

} // namespace KyrWeb
