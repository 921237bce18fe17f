// The one entry the library exports.
#include "dsm/Manager.h"

namespace {
dsm::Manager& TheManager()
{
    // Destroyed when the library is unloaded: every source still open is
    // closed then, its device stopped and its pages dropped.
    static dsm::Manager manager;
    return manager;
}
} // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)
{
    return TheManager().Entry(origin, dest, dg, dat, msg, data);
}
