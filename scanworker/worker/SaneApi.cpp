/*
 * Shares SANE's global start and stop among several users, owns open device handles and words a
 * status for display. The first SaneInit on a table calls init and the last one to go calls exit,
 * so a SaneDevice must be gone before that. One lock guards the counts and the callback.
 */
#include "worker/SaneApi.h"

#include <utility>

namespace dsm {

namespace {
// Held around init and exit too, so that no one can see a count that is ahead of the library's
// state.
std::mutex initLock;
SANE_Auth_Callback authorization = nullptr;
// Per table, so that a test's own device does not share libsane's count.
// Plain data: nothing to allocate, nothing to destroy when the library is
// unloaded while a source still holds SANE.
struct InitCount {
    const SaneApi* api;
    int count;
};
InitCount initCounts[8];

// Call with initLock held. A slot whose count is 0 is free for another table, so the search for
// the table's own slot comes first.
int& CountFor(const SaneApi* api)
{
    for (InitCount& entry : initCounts) {
        if (entry.api == api)
            return entry.count;
    }
    for (InitCount& entry : initCounts) {
        if (entry.count == 0) {
            entry.api = api;
            return entry.count;
        }
    }
    // More tables than anyone uses: share the last slot's count.
    return initCounts[7].count;
}
} // namespace

void SetSaneAuthorization(SANE_Auth_Callback authorize)
{
    std::lock_guard lock(initLock);
    // Takes effect at the next init call, so it has to be set before the first SaneInit.
    authorization = authorize;
}

SaneInit::SaneInit(const SaneApi& api)
    : api_(api)
{
    std::lock_guard lock(initLock);
    int& count = CountFor(&api_);
    if (count == 0) {
        SANE_Int version = 0;
        // On failure the count stays 0 and ok_ false: the destructor does nothing, and the next
        // SaneInit tries again.
        if (api_.init(&version, authorization) != SANE_STATUS_GOOD)
            return;
    }
    ++count;
    ok_ = true;
}

SaneInit::~SaneInit()
{
    if (!ok_)
        return;
    std::lock_guard lock(initLock);
    int& count = CountFor(&api_);
    if (--count == 0)
        api_.exit();
}

SaneDevice::SaneDevice(const SaneApi& api, SANE_Handle handle)
    : api_(&api)
    , handle_(handle)
{
}

SaneDevice::~SaneDevice()
{
    reset();
}

SaneDevice::SaneDevice(SaneDevice&& other) noexcept
    : api_(other.api_)
    , handle_(std::exchange(other.handle_, nullptr))
{
}

SaneDevice& SaneDevice::operator=(SaneDevice&& other) noexcept
{
    if (this != &other) {
        // The handle held so far is closed before the new one replaces it.
        reset();
        api_ = other.api_;
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void SaneDevice::reset()
{
    if (handle_ && api_)
        api_->close(handle_);
    handle_ = nullptr;
}

std::string DescribeStatus(const SaneApi& api, SANE_Status status)
{
    const char* sentence = "扫描失败";
    switch (status) {
    case SANE_STATUS_CANCELLED:
        sentence = "扫描已取消";
        break;
    case SANE_STATUS_DEVICE_BUSY:
        sentence = "扫描仪正忙";
        break;
    case SANE_STATUS_JAMMED:
        sentence = "卡纸";
        break;
    case SANE_STATUS_NO_DOCS:
        sentence = "进纸器中没有纸";
        break;
    case SANE_STATUS_COVER_OPEN:
        sentence = "扫描仪盖板已打开";
        break;
    case SANE_STATUS_IO_ERROR:
        sentence = "与扫描仪通信出错";
        break;
    case SANE_STATUS_NO_MEM:
        sentence = "内存不足";
        break;
    case SANE_STATUS_ACCESS_DENIED:
        sentence = "无权使用扫描仪";
        break;
    default:
        break;
    }
    const char* text = api.strstatus ? api.strstatus(status) : nullptr;
    return std::string(sentence) + "：" + (text ? text : "unknown status");
}

} // namespace dsm
