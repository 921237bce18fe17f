#pragma once

#include "twain/TwainTypes.h"

namespace dsm {

// DG_CONTROL / DAT_STATUS / MSG_GET, as the manager and a source both answer
// it: the condition of the last operation, which asking clears.
inline TW_UINT16 AnswerStatus(TW_UINT16& condition, TW_MEMREF data)
{
    if (!data) {
        condition = TWCC_BADVALUE;
        return TWRC_FAILURE;
    }
    auto* status = static_cast<pTW_STATUS>(data);
    status->ConditionCode = condition;
    status->Reserved = 0;
    condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

} // namespace dsm
