/*
 * Fills one SaneApi table with the SANE library's functions, in member order, and returns that
 * same table each time.
 */
#include "worker/SaneApi.h"

namespace dsm {

const SaneApi& RealSane()
{
    static const SaneApi api {
        sane_init,
        sane_exit,
        sane_get_devices,
        sane_open,
        sane_close,
        sane_get_option_descriptor,
        sane_control_option,
        sane_get_parameters,
        sane_start,
        sane_read,
        sane_cancel,
        sane_strstatus,
    };
    return api;
}

} // namespace dsm
