#pragma once

#include <stdexcept>
#include <string>

// The error kinds the program's handlers raise and the message loop shows.
// Messages are UTF-8.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message)
        : std::runtime_error(message)
    {
    }
    std::string Message() const { return what(); }
};

class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};

class EJPEG : public EInvalidGraphic {
public:
    using EInvalidGraphic::EInvalidGraphic;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// The machine cannot hold what was asked for (a bitmap, a buffer).
class EOutOfResources : public Exception {
public:
    EOutOfResources()
        : Exception("Out of system resources")
    {
    }
    using Exception::Exception;
};

class EInvalidCast : public Exception {
public:
    EInvalidCast()
        : Exception("Invalid class typecast")
    {
    }
    using Exception::Exception;
};

// "Cannot open file "%s". %s" and its create twin, with the absolute path and
// the system's description of errno.
std::string FileErrorText(const char* pattern, const std::string& path, int errnum);
[[noreturn]] void RaiseFOpenError(const std::string& path, int errnum);
[[noreturn]] void RaiseFCreateError(const std::string& path, int errnum);
