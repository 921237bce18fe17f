#pragma once

#include "platform/WinBitmap.h"
#include "platform/WinTypes.h"

// Files opened by name and read in chunks. File handles are 32-bit values of
// a table of their own, so a closed or made-up handle fails safely and never
// reaches some other open file.

using HFILE = std::int32_t;
constexpr HFILE HFILE_ERROR = -1;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_CREATE = 0x1000;

struct OFSTRUCT {
    BYTE cBytes;
    BYTE fFixedDisk;
    WORD nErrCode; // the system's error number when opening failed
    WORD Reserved1;
    WORD Reserved2;
    char szPathName[128]; // the name opened, cut to fit
};

// OF_CREATE makes a new empty file or empties an existing one (read and
// write); OF_READ opens an existing file for reading. HFILE_ERROR on failure.
HFILE OpenFile(const char* name, OFSTRUCT* info, UINT style);
// Reads up to `bytes` bytes, fewer only at the end of the file; the number
// read, or HFILE_ERROR (as UINT) for a bad handle or a failed read.
UINT _lread(HFILE file, void* buffer, UINT bytes);
// 0, or HFILE_ERROR for a bad handle.
HFILE _lclose(HFILE file);
// The size's low 32 bits (the high ones into *high when given);
// INVALID_FILE_SIZE for a bad handle.
DWORD GetFileSize(HFILE file, DWORD* high);
