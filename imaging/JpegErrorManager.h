#pragma once

// libjpeg's error manager for code that calls the library from small frames
// guarded by setjmp. Only sources that use libjpeg include this header.

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

// A fatal error records libjpeg's message code and its own text, then jumps
// back to the frame that armed `jump`. Warnings and trace messages are
// dropped unformatted, unless `keepWarnings` is set: then warnings are
// counted and the first one's text kept (trace messages are always dropped).
// The struct is trivially destructible, so a jump past it loses nothing.
struct JpegErrorManager : jpeg_error_mgr {
    std::jmp_buf jump;
    int code = 0;
    char text[JMSG_LENGTH_MAX] = {};
    bool keepWarnings = false;
    int warnings = 0;
    char firstWarning[JMSG_LENGTH_MAX] = {};

    JpegErrorManager()
    {
        jpeg_std_error(this);
        error_exit = &Exit;
        emit_message = &Emit;
        output_message = &Output;
    }
    JpegErrorManager(const JpegErrorManager&) = delete;
    JpegErrorManager& operator=(const JpegErrorManager&) = delete;

    static JpegErrorManager* Of(j_common_ptr cinfo) { return static_cast<JpegErrorManager*>(cinfo->err); }

private:
    static void Exit(j_common_ptr cinfo)
    {
        JpegErrorManager* self = Of(cinfo);
        self->code = self->msg_code;
        (*self->format_message)(cinfo, self->text);
        std::longjmp(self->jump, 1);
    }
    static void Emit(j_common_ptr cinfo, int level)
    {
        JpegErrorManager* self = Of(cinfo);
        if (level >= 0 || !self->keepWarnings)
            return;
        if (self->warnings++ == 0)
            (*self->format_message)(cinfo, self->firstWarning);
    }
    static void Output(j_common_ptr) { }
};
