/*
 * Wraps libwebp to turn a packed RGBA buffer into a lossless WebP byte vector.
 * encode_lossless_webp checks the sizes, builds a fast lossless configuration, imports the pixels
 * into a picture owned by Encoding and encodes through a memory writer. Every failure comes back
 * as text from encoder_reason.
 */
#include "util/webp.hpp"

#include <webp/encode.h>

namespace quinsely::util {
namespace {

std::string encoder_reason(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
            return "out of memory while writing the bitstream";
        case VP8_ENC_ERROR_NULL_PARAMETER:
            return "a required parameter is missing";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION:
            return "invalid encoder configuration";
        case VP8_ENC_ERROR_BAD_DIMENSION:
            return "picture width or height is out of range";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
        case VP8_ENC_ERROR_PARTITION_OVERFLOW:
            return "partition is too big";
        case VP8_ENC_ERROR_BAD_WRITE:
            return "could not write the image";
        case VP8_ENC_ERROR_FILE_TOO_BIG:
            return "image is too big";
        case VP8_ENC_ERROR_USER_ABORT:
            return "encoding aborted";
        default:
            // Codes not listed keep their number in the message.
            return "unknown encoder error " + std::to_string(static_cast<int>(code));
    }
}

// Owns the picture's pixel memory and the writer's output.
struct Encoding {
    WebPPicture picture;
    WebPMemoryWriter writer;
    // Both inits run before any other use, so the destructor can free on every return path,
    // including failures before the import. Copying is deleted because two copies would free the
    // same memory.
    Encoding() {
        WebPPictureInit(&picture);
        WebPMemoryWriterInit(&writer);
    }
    ~Encoding() {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
    Encoding(const Encoding&) = delete;
    Encoding& operator=(const Encoding&) = delete;
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_lossless_webp(std::span<const std::uint8_t> rgba,
                                                       std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
        return fail(encoder_reason(VP8_ENC_ERROR_BAD_DIMENSION));
    }
    // 64-bit arithmetic keeps width × 4 × height from overflowing. For example, 100 × 50 gives a
    // stride of 400 and needs 20000 bytes; any bytes beyond that are ignored.
    const std::uint64_t stride = std::uint64_t{width} * 4;
    if (rgba.size() < stride * height) return fail("picture has fewer bytes than its size needs");

    WebPConfig config;
    // Preset 0: the fastest lossless method; `exact` keeps the RGB under
    // transparent pixels as they are.
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, 0)) {
        return fail(encoder_reason(VP8_ENC_ERROR_INVALID_CONFIGURATION));
    }
    config.exact = 1;

    Encoding encoding;
    encoding.picture.use_argb = 1;
    encoding.picture.width = static_cast<int>(width);
    encoding.picture.height = static_cast<int>(height);
    if (!WebPPictureImportRGBA(&encoding.picture, rgba.data(), static_cast<int>(stride))) {
        // The import can fail without setting an error code; that case is reported as out of
        // memory.
        return fail(encoder_reason(encoding.picture.error_code != VP8_ENC_OK
                                       ? encoding.picture.error_code
                                       : VP8_ENC_ERROR_OUT_OF_MEMORY));
    }
    // WebPMemoryWrite appends the encoded bytes to the buffer that custom_ptr points at, here the
    // writer that Encoding frees.
    encoding.picture.writer = WebPMemoryWrite;
    encoding.picture.custom_ptr = &encoding.writer;
    if (!WebPEncode(&config, &encoding.picture)) {
        return fail(encoder_reason(encoding.picture.error_code));
    }
    // The bytes are copied out before `encoding` is destroyed and frees the writer's buffer.
    return std::vector<std::uint8_t>(encoding.writer.mem,
                                     encoding.writer.mem + encoding.writer.size);
}

}  // namespace quinsely::util
