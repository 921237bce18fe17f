#pragma once

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <memory>
#include <mutex>
#include <string>

namespace dsm {

// The SANE calls the scanning engine makes, as a table, so that tests can put
// a device of their own making in place of libsane.
struct SaneApi {
    SANE_Status (*init)(SANE_Int* version, SANE_Auth_Callback authorize);
    void (*exit)();
    SANE_Status (*get_devices)(const SANE_Device*** list, SANE_Bool localOnly);
    SANE_Status (*open)(SANE_String_Const name, SANE_Handle* handle);
    void (*close)(SANE_Handle handle);
    const SANE_Option_Descriptor* (*get_option_descriptor)(SANE_Handle handle, SANE_Int option);
    SANE_Status (*control_option)(
        SANE_Handle handle, SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
    SANE_Status (*get_parameters)(SANE_Handle handle, SANE_Parameters* parameters);
    SANE_Status (*start)(SANE_Handle handle);
    SANE_Status (*read)(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length);
    void (*cancel)(SANE_Handle handle);
    SANE_String_Const (*strstatus)(SANE_Status status);
};

// libsane itself (only the scanning worker links it).
const SaneApi& RealSane();

// The callback SANE is initialised with, for devices that ask for a user
// name and password; none by default.
void SetSaneAuthorization(SANE_Auth_Callback authorize);

// sane_init and sane_exit, counted per table: the first holder initialises,
// the last one gone exits. Any thread.
class SaneInit {
public:
    explicit SaneInit(const SaneApi& api);
    ~SaneInit();
    SaneInit(const SaneInit&) = delete;
    SaneInit& operator=(const SaneInit&) = delete;
    bool Ok() const { return ok_; }

private:
    const SaneApi& api_;
    bool ok_ = false;
};

// An open device; closed when the holder goes.
class SaneDevice {
public:
    SaneDevice() = default;
    SaneDevice(const SaneApi& api, SANE_Handle handle);
    ~SaneDevice();
    SaneDevice(SaneDevice&& other) noexcept;
    SaneDevice& operator=(SaneDevice&& other) noexcept;
    SaneDevice(const SaneDevice&) = delete;
    SaneDevice& operator=(const SaneDevice&) = delete;
    SANE_Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset();

private:
    const SaneApi* api_ = nullptr;
    SANE_Handle handle_ = nullptr;
};

// What the user is told about a failed scan: a Chinese sentence with SANE's
// own text for the status behind it.
std::string DescribeStatus(const SaneApi& api, SANE_Status status);

} // namespace dsm
