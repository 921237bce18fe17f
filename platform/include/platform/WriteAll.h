#pragma once

#include <cstddef>
#include <cstdint>

// Writes every byte, going on after interrupted or short writes. False, with
// errno set (EIO for a write that makes no progress), when it cannot.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);
