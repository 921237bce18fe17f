/* sane-frames DEVICE [OPTION=VALUE...]: scans one image from a SANE device
   and writes its frames to standard output exactly as the backend sent
   them, each after a line "frame FORMAT DEPTH PIXELS BYTES-PER-LINE SIZE"
   (SIZE: the bytes that follow). A reference for the tests where scanimage
   cannot serve: it writes no colour image at depth 1 and stops at three-pass
   frames deeper than 8 bits. Options are set by name before the scan (whole
   numbers, fixed-point numbers, strings, true and false). */
#include <sane/sane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Fail(const char* what, SANE_Status status)
{
    fprintf(stderr, "sane-frames: %s: %s\n", what, sane_strstatus(status));
    return 1;
}

static int SetOption(SANE_Handle device, const char* assignment)
{
    const char* equals = strchr(assignment, '=');
    if (!equals) {
        fprintf(stderr, "sane-frames: not NAME=VALUE: %s\n", assignment);
        return 1;
    }
    const size_t nameLength = (size_t)(equals - assignment);
    const char* value = equals + 1;
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(device, i);
        if (!d)
            break;
        if (!d->name || strlen(d->name) != nameLength || strncmp(d->name, assignment, nameLength) != 0)
            continue;
        SANE_Word word = 0;
        void* data = &word;
        char* text = NULL;
        switch (d->type) {
        case SANE_TYPE_BOOL:
            word = strcmp(value, "true") == 0 ? SANE_TRUE : SANE_FALSE;
            break;
        case SANE_TYPE_INT:
            word = (SANE_Word)strtol(value, NULL, 10);
            break;
        case SANE_TYPE_FIXED:
            word = SANE_FIX(strtod(value, NULL));
            break;
        case SANE_TYPE_STRING:
            text = calloc(1, (size_t)d->size + strlen(value) + 1);
            if (!text)
                return 1;
            strcpy(text, value);
            data = text;
            break;
        default:
            fprintf(stderr, "sane-frames: cannot set %s\n", assignment);
            return 1;
        }
        const SANE_Status status = sane_control_option(device, i, SANE_ACTION_SET_VALUE, data, NULL);
        free(text);
        return status == SANE_STATUS_GOOD ? 0 : Fail(assignment, status);
    }
    fprintf(stderr, "sane-frames: no option %.*s\n", (int)nameLength, assignment);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fputs("usage: sane-frames DEVICE [OPTION=VALUE...]\n", stderr);
        return 2;
    }
    SANE_Int version = 0;
    SANE_Status status = sane_init(&version, NULL);
    if (status != SANE_STATUS_GOOD)
        return Fail("sane_init", status);
    SANE_Handle device = NULL;
    status = sane_open(argv[1], &device);
    if (status != SANE_STATUS_GOOD)
        return Fail(argv[1], status);
    for (int i = 2; i < argc; ++i) {
        if (SetOption(device, argv[i]) != 0)
            return 1;
    }
    for (;;) {
        status = sane_start(device);
        if (status != SANE_STATUS_GOOD)
            return Fail("sane_start", status);
        SANE_Parameters p;
        status = sane_get_parameters(device, &p);
        if (status != SANE_STATUS_GOOD)
            return Fail("sane_get_parameters", status);
        size_t size = 0;
        size_t capacity = 1 << 16;
        unsigned char* bytes = malloc(capacity);
        for (;;) {
            if (size == capacity) {
                capacity *= 2;
                unsigned char* more = realloc(bytes, capacity);
                if (!more)
                    return 1;
                bytes = more;
            }
            SANE_Int got = 0;
            status = sane_read(device, bytes + size, (SANE_Int)(capacity - size), &got);
            if (status != SANE_STATUS_GOOD)
                break;
            size += (size_t)got;
        }
        if (status != SANE_STATUS_EOF)
            return Fail("sane_read", status);
        printf("frame %d %d %d %d %zu\n", (int)p.format, p.depth, p.pixels_per_line, p.bytes_per_line, size);
        fwrite(bytes, 1, size, stdout);
        free(bytes);
        if (p.last_frame)
            break;
    }
    sane_cancel(device);
    sane_close(device);
    sane_exit();
    return fflush(stdout) == 0 ? 0 : 1;
}
