#pragma once

// The encoder settings every JPEG this program writes is made with, so that
// a picture saved alone and the same picture joined give the same bytes.

#include <jpeglib.h>

// Rows of `width` pixels in the bitmap's blue-green-red order (libjpeg turns
// them into YCbCr as it would red-green-blue), libjpeg's defaults, the
// floating-point DCT and `quality`. libjpeg may jump out of here: call it
// from the frame whose error manager is armed, after jpeg_create_compress.
inline void SetBgrEncoding(jpeg_compress_struct* cinfo, int width, int height, int quality)
{
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(cinfo);
    cinfo->dct_method = JDCT_FLOAT;
    jpeg_set_quality(cinfo, quality, TRUE);
}
