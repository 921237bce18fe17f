/* The TWAIN 1.x records, codes and the manager's entry, as the component and
 * the manager library exchange them. Written from the published standard;
 * plain C so that either side may include it.
 *
 * Records are 2-byte packed like the standard's. Handles (TW_HANDLE, window
 * and DIB handles) are the 32-bit values of this platform's handle tables;
 * pointers (TW_MEMREF and the pointers inside records) are real pointers of
 * the process. */
#ifndef PICMERGE_TWAIN_TWAINTYPES_H
#define PICMERGE_TWAIN_TWAINTYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TW_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
/* The C11 keyword, which needs no <assert.h>. */
#define TW_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Basic types. */
typedef char TW_STR32[34];
/* Like TW_STR32, two bytes longer than its name: room for the terminator, and an even length that
   leaves no gap before the next field. */
typedef char TW_STR64[66];
typedef char TW_STR128[130];
/* 255 characters and the terminator are already an even 256. */
typedef char TW_STR255[256];
typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
/* Two bytes, so C++ bool must not take its place in a record. */
typedef uint16_t TW_BOOL;
/* Stays 32 bits in a 64-bit process, which keeps the records' sizes; a pointer cannot be stored in
   it there. */
typedef uint32_t TW_HANDLE;
/* As wide as the process's pointers, so the size of a record holding one depends on the build. */
typedef void* TW_MEMREF;

#pragma pack(push, 2)

/* Stands for Whole + Frac / 65536: 25.4 is Whole 25, Frac 26214. Frac adds upwards for negative
   values too, so -0.5 is Whole -1, Frac 32768. */
typedef struct {
    TW_INT16 Whole;
    TW_UINT16 Frac;
} TW_FIX32, *pTW_FIX32;

typedef struct {
    TW_FIX32 Left;
    TW_FIX32 Top;
    TW_FIX32 Right;
    TW_FIX32 Bottom;
} TW_FRAME, *pTW_FRAME;

typedef struct {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
} TW_VERSION, *pTW_VERSION;

/* 4 bytes of Id, 42 of Version, two 16-bit numbers and 4 bytes of groups make 54; three strings of
   34 bring it to 156. SupportedGroups lies at 50, which natural alignment would move to 52. */
typedef struct {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
} TW_IDENTITY, *pTW_IDENTITY;

typedef struct {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
} TW_USERINTERFACE, *pTW_USERINTERFACE;

typedef struct {
    TW_UINT16 Cap;
    /* A TWON_ code, which tells as which of the container records below the block is to be read. */
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
} TW_CAPABILITY, *pTW_CAPABILITY;

/* Containers, held in global memory blocks named by TW_CAPABILITY.hContainer. */
typedef struct {
    /* A TWTY_ code; it has to be looked at before Item can be understood. */
    TW_UINT16 ItemType;
    TW_UINT32 Item;
} TW_ONEVALUE, *pTW_ONEVALUE;

typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    /* The first byte of a list that runs on past the record. Size a block from this field's
       offset, not from sizeof, which is padded to 8: three TW_UINT16 items need 6 + 3 * 2 = 12
       bytes. */
    TW_UINT8 ItemList[1];
} TW_ARRAY, *pTW_ARRAY;

typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    /* This and DefaultIndex are positions in ItemList counted from 0, not values. */
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    /* Runs on as in TW_ARRAY, but from offset 14: four 16-bit items need 14 + 4 * 2 = 22 bytes. */
    TW_UINT8 ItemList[1];
} TW_ENUMERATION, *pTW_ENUMERATION;

/* Each value takes a full 32 bits whatever ItemType is, so the record keeps one size, 2 + 5 * 4 =
   22. */
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
} TW_RANGE, *pTW_RANGE;

typedef struct {
    TW_MEMREF pEvent; /* the application's message record */
    TW_UINT16 TWMessage;
} TW_EVENT, *pTW_EVENT;

typedef struct {
    TW_UINT16 Count;
    TW_UINT32 EOJ; /* reserved before protocol 1.7 */
} TW_PENDINGXFERS, *pTW_PENDINGXFERS;

typedef struct {
    TW_STR255 FileName;
    TW_UINT16 Format;
    TW_INT16 VRefNum;
} TW_SETUPFILEXFER, *pTW_SETUPFILEXFER;

typedef struct {
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
} TW_SETUPMEMXFER, *pTW_SETUPMEMXFER;

/* Two resolutions (8), two lengths (8), the sample count (2), eight depths (16) and four 16-bit
   fields (8) make 42 bytes. */
typedef struct {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    /* Eight slots however many samples a pixel has, so the fields behind keep their offsets. */
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
} TW_IMAGEINFO, *pTW_IMAGEINFO;

typedef struct {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT, *pTW_IMAGELAYOUT;

typedef struct {
    /* A combination of TWMF_ bits, which say who owns the block and whether TheMem is a pointer or
       a handle. */
    TW_UINT32 Flags;
    TW_UINT32 Length;
    TW_MEMREF TheMem;
} TW_MEMORY, *pTW_MEMORY;

typedef struct {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    TW_UINT32 BytesWritten;
    /* Starts at 26, so TheMem lies at 34, no multiple of 8. In a 64-bit process go through the
       record to reach it, as a plain TW_MEMREF* to it would be misaligned. */
    TW_MEMORY Memory;
} TW_IMAGEMEMXFER, *pTW_IMAGEMEMXFER;

typedef struct {
    TW_UINT8 Index;
    TW_UINT8 Channel1;
    TW_UINT8 Channel2;
    TW_UINT8 Channel3;
} TW_ELEMENT8, *pTW_ELEMENT8;

/* Room for 256 entries whatever NumColors says: 4 + 256 * 4 = 1028 bytes. */
typedef struct {
    TW_UINT16 NumColors;
    TW_UINT16 PaletteType;
    TW_ELEMENT8 Colors[256];
} TW_PALETTE8, *pTW_PALETTE8;

typedef struct {
    TW_UINT16 ConditionCode;
    TW_UINT16 Reserved;
} TW_STATUS, *pTW_STATUS;

#pragma pack(pop)

/* A wrong layout stops the build instead of garbling records at run time. # turns the type's name
   into text for the message. */
#define TW_CHECK_RECORD(type, size) TW_STATIC_ASSERT(sizeof(type) == (size), #type " has the standard's size")
#define TW_CHECK_FIELD(type, field, offset)                                                                  \
    TW_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " lies where the standard puts it")

/* The packing is already popped here, but a record keeps the one it was defined with, so these
   checks see the 2-byte layout. */
TW_CHECK_RECORD(TW_FIX32, 4);
TW_CHECK_FIELD(TW_FIX32, Frac, 2);
TW_CHECK_RECORD(TW_FRAME, 16);
TW_CHECK_FIELD(TW_FRAME, Bottom, 12);
TW_CHECK_RECORD(TW_VERSION, 42);
TW_CHECK_FIELD(TW_VERSION, Country, 6);
TW_CHECK_FIELD(TW_VERSION, Info, 8);
TW_CHECK_RECORD(TW_IDENTITY, 156);
TW_CHECK_FIELD(TW_IDENTITY, Version, 4);
TW_CHECK_FIELD(TW_IDENTITY, ProtocolMajor, 46);
TW_CHECK_FIELD(TW_IDENTITY, ProtocolMinor, 48);
TW_CHECK_FIELD(TW_IDENTITY, SupportedGroups, 50);
TW_CHECK_FIELD(TW_IDENTITY, Manufacturer, 54);
TW_CHECK_FIELD(TW_IDENTITY, ProductFamily, 88);
TW_CHECK_FIELD(TW_IDENTITY, ProductName, 122);
TW_CHECK_RECORD(TW_USERINTERFACE, 8);
TW_CHECK_FIELD(TW_USERINTERFACE, ModalUI, 2);
TW_CHECK_FIELD(TW_USERINTERFACE, hParent, 4);
TW_CHECK_RECORD(TW_CAPABILITY, 8);
TW_CHECK_FIELD(TW_CAPABILITY, ConType, 2);
TW_CHECK_FIELD(TW_CAPABILITY, hContainer, 4);
TW_CHECK_RECORD(TW_ONEVALUE, 6);
TW_CHECK_FIELD(TW_ONEVALUE, Item, 2);
TW_CHECK_RECORD(TW_ARRAY, 8);
TW_CHECK_FIELD(TW_ARRAY, ItemList, 6);
TW_CHECK_RECORD(TW_ENUMERATION, 16);
TW_CHECK_FIELD(TW_ENUMERATION, CurrentIndex, 6);
TW_CHECK_FIELD(TW_ENUMERATION, ItemList, 14);
TW_CHECK_RECORD(TW_RANGE, 22);
TW_CHECK_FIELD(TW_RANGE, CurrentValue, 18);
/* 10 bytes with 64-bit pointers, 6 with 32-bit ones; without the packing the former would be 16. */
TW_CHECK_RECORD(TW_EVENT, sizeof(TW_MEMREF) + 2);
TW_CHECK_FIELD(TW_EVENT, TWMessage, sizeof(TW_MEMREF));
TW_CHECK_RECORD(TW_PENDINGXFERS, 6);
/* Natural alignment would put EOJ at 4, so this fails if the packing gets lost. */
TW_CHECK_FIELD(TW_PENDINGXFERS, EOJ, 2);
TW_CHECK_RECORD(TW_SETUPFILEXFER, 260);
TW_CHECK_FIELD(TW_SETUPFILEXFER, Format, 256);
TW_CHECK_FIELD(TW_SETUPFILEXFER, VRefNum, 258);
TW_CHECK_RECORD(TW_SETUPMEMXFER, 12);
TW_CHECK_FIELD(TW_SETUPMEMXFER, Preferred, 8);
TW_CHECK_RECORD(TW_IMAGEINFO, 42);
TW_CHECK_FIELD(TW_IMAGEINFO, ImageWidth, 8);
TW_CHECK_FIELD(TW_IMAGEINFO, ImageLength, 12);
TW_CHECK_FIELD(TW_IMAGEINFO, SamplesPerPixel, 16);
TW_CHECK_FIELD(TW_IMAGEINFO, BitsPerSample, 18);
TW_CHECK_FIELD(TW_IMAGEINFO, BitsPerPixel, 34);
TW_CHECK_FIELD(TW_IMAGEINFO, Planar, 36);
TW_CHECK_FIELD(TW_IMAGEINFO, PixelType, 38);
TW_CHECK_FIELD(TW_IMAGEINFO, Compression, 40);
TW_CHECK_RECORD(TW_IMAGELAYOUT, 28);
TW_CHECK_FIELD(TW_IMAGELAYOUT, DocumentNumber, 16);
TW_CHECK_RECORD(TW_MEMORY, 8 + sizeof(TW_MEMREF));
TW_CHECK_FIELD(TW_MEMORY, TheMem, 8);
/* 42 bytes with 64-bit pointers, as TW_MEMORY then takes 16. */
TW_CHECK_RECORD(TW_IMAGEMEMXFER, 26 + sizeof(TW_MEMORY));
TW_CHECK_FIELD(TW_IMAGEMEMXFER, BytesPerRow, 2);
TW_CHECK_FIELD(TW_IMAGEMEMXFER, BytesWritten, 22);
TW_CHECK_FIELD(TW_IMAGEMEMXFER, Memory, 26);
TW_CHECK_RECORD(TW_ELEMENT8, 4);
TW_CHECK_RECORD(TW_PALETTE8, 1028);
TW_CHECK_FIELD(TW_PALETTE8, PaletteType, 2);
TW_CHECK_FIELD(TW_PALETTE8, Colors, 4);
TW_CHECK_RECORD(TW_STATUS, 4);

#undef TW_CHECK_RECORD
#undef TW_CHECK_FIELD

/* Data groups. */
#define DG_CONTROL 0x0001
/* Groups are single bits, so that one SupportedGroups can name several: control and image together
   are 0x0003. */
#define DG_IMAGE 0x0002
#define DG_AUDIO 0x0004

/* Data argument types. */
#define DAT_NULL 0x0000
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000a
/* From here on the codes belong to DG_IMAGE; those below 0x0100 go with DG_CONTROL. */
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_PALETTE8 0x010a

/* Messages. */
#define MSG_NULL 0x0000
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
/* This and the next two come from the source and tell the application something, rather than
   asking for an operation. */
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_USERSELECT 0x0403
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701
#define MSG_STOPFEEDER 0x0702

/* Return codes. */
#define TWRC_SUCCESS 0
/* The reason is fetched separately, as a TWCC_ code through DAT_STATUS. Test for this value and
   not for non-zero: TWRC_XFERDONE, for one, reports a finished transfer. */
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7
#define TWRC_INFONOTSUPPORTED 8
#define TWRC_DATANOTAVAILABLE 9

/* Condition codes (DAT_STATUS). */
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15

/* Container types. */
#define TWON_ARRAY 3
/* Each code here except TWON_DONTCARE16 names one of the container records above, so code and
   block must be changed together. */
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
#define TWON_DONTCARE16 0xffff

/* Item types. */
#define TWTY_INT8 0x0000
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008
#define TWTY_STR32 0x0009
#define TWTY_STR64 0x000a
#define TWTY_STR128 0x000b
#define TWTY_STR255 0x000c

/* Capabilities. */
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define CAP_FEEDERENABLED 0x1002
#define CAP_FEEDERLOADED 0x1003
#define CAP_SUPPORTEDCAPS 0x1005
#define CAP_AUTOFEED 0x1007
#define CAP_INDICATORS 0x100b
#define CAP_UICONTROLLABLE 0x100e
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_PIXELFLAVOR 0x111f
#define ICAP_BITDEPTH 0x112b

/* Capability values. */
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWPT_PALETTE 3
#define TWUN_INCHES 0
#define TWUN_CENTIMETERS 1
/* With chocolate a pixel value of 0 is the darkest shade, with vanilla the lightest; mixing them
   up gives a negative. */
#define TWPF_CHOCOLATE 0
#define TWPF_VANILLA 1
#define TWCP_NONE 0
#define TWFF_TIFF 0
#define TWFF_PICT 1
#define TWFF_BMP 2
#define TWPA_RGB 0
#define TWPA_GRAY 1
#define TWPA_CMY 2

/* TW_MEMORY.Flags. */
#define TWMF_APPOWNS 0x0001
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS 0x0004
/* Joined with an owner's bit: a buffer of the application's passed by pointer is 0x0001 | 0x0008 =
   0x0009. */
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE 0x0010

/* Languages and countries used here. */
#define TWLG_ENGLISH 2
#define TWLG_CHINESE_SIMPLIFIED 41
#define TWCY_USA 1
#define TWCY_CHINA 86

/* The version of the protocol spoken. */
#define TWON_PROTOCOLMAJOR 1
#define TWON_PROTOCOLMINOR 7

/* The manager's one entry. Origin is always the application's identity;
 * destination is null for operations on the manager itself. */
typedef TW_UINT16 (*DSMENTRYPROC)(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

#ifdef __cplusplus
extern "C" {
#endif
/* C linkage keeps the name unmangled, so a lookup by "DSM_Entry" finds it. The parameters must
   stay the same as DSMENTRYPROC's, since a call through that pointer is not checked against this
   declaration. What `data` points at depends on `dat`. */
TW_UINT16 DSM_Entry(
    pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
#ifdef __cplusplus
}
#endif

#endif
