/*
 * Compresses BGRX pixel rows to JPEG with libturbojpeg. It first checks that the sizes fit the
 * library's int parameters and that the buffer covers every row. The compressor handle and the
 * library-allocated output are held in unique_ptrs, so every error path frees them.
 */
#include "util/jpeg.hpp"

#include <turbojpeg.h>

#include <climits>
#include <memory>
#include <string>

namespace quinsely::util {
namespace {

struct CompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Compressor = std::unique_ptr<void, CompressorDeleter>;

struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg_bgrx(std::span<const std::uint8_t> pixels,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::size_t stride, int quality) {
    // libturbojpeg takes int sizes; JPEG itself stops at 65535 per side.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        return fail("JPEG: unsupported picture size " + std::to_string(width) + "x" +
                    std::to_string(height));
    }
    // The last row needs only width*4 bytes, not a full stride: width 100, height 2, stride 512
    // needs 512+400 = 912 bytes.
    if (stride < std::size_t{width} * 4 || stride > static_cast<std::size_t>(INT_MAX) ||
        pixels.size() < stride * (height - 1) + std::size_t{width} * 4) {
        return fail("JPEG: the pixel buffer is smaller than the picture");
    }
    Compressor compressor(tjInitCompress());
    // With no handle, tjGetErrorStr2 is given nullptr to fetch the library's last error.
    if (!compressor) return fail(std::string("JPEG: ") + tjGetErrorStr2(nullptr));

    unsigned char* output = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(compressor.get(), pixels.data(), static_cast<int>(width),
                                   static_cast<int>(stride), static_cast<int>(height), TJPF_BGRX,
                                   &output, &size, TJSAMP_420, quality, 0);
    // Taken into ownership before the status check, so a buffer left by a failed call is freed
    // too.
    TjBuffer owned(output);
    if (status != 0) return fail(std::string("JPEG: ") + tjGetErrorStr2(compressor.get()));
    return std::vector<std::uint8_t>(owned.get(), owned.get() + size);
}

}  // namespace quinsely::util
