/*
 * Turns the stream's sample buffers into CaptureFrames. A CaptureHandler serves one output kind:
 * screen buffers are checked for status and layout, admitted against the video budget and packed;
 * audio buffers are converted to float samples, with two equal planes interleaved as stereo. Both
 * paths count what they send, log at intervals and send on the frame channel.
 */
#include "capture/screen/stream_handler.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "logging/log.hpp"

namespace quinsely::capture::screen {

namespace {

// The log target keeps the name the log's readers filter on (the agent's first platform).
constexpr const char* kLogTarget = "quinsely_desktop::capture::macos::stream";
// Used when the format is missing, is not sound, or gives no positive rate.
constexpr std::uint32_t kFallbackSampleRate = 48000;

// A buffer without a status is taken; with one, only Complete and Started frames pass and every
// other status is dropped.
bool status_accepted(const std::optional<std::int64_t>& status) {
    if (!status) return true;
    return *status == static_cast<std::int64_t>(platform::FrameStatus::Complete) ||
           *status == static_cast<std::int64_t>(platform::FrameStatus::Started);
}

// Little-endian 16-bit signed samples scaled by 1/32768, so -32768 maps to -1.0 and 32767 to just
// under 1.0; an odd trailing byte is ignored.
std::vector<float> int16_samples(std::span<const std::uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto value =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                      static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
        out[i] = static_cast<float>(value) / 32768.0f;
    }
    return out;
}

// Little-endian packed 24-bit samples, three bytes each; bytes beyond a multiple of three are
// ignored.
std::vector<float> int24_samples(std::span<const std::uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int32_t value = static_cast<std::int32_t>(bytes[3 * i]) |
                             static_cast<std::int32_t>(bytes[3 * i + 1]) << 8 |
                             static_cast<std::int32_t>(bytes[3 * i + 2]) << 16;
        // Sign-extends from bit 23: bytes 00 00 80 read 0x800000, which becomes -8388608 and so
        // -1.0.
        if (value & 0x800000) value -= 0x1000000;
        out[i] = static_cast<float>(value) / 8388608.0f;
    }
    return out;
}

std::vector<float> float_samples(std::span<const std::uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

std::uint32_t saturating_rate(double rate) {
    if (rate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rate);
}

}  // namespace

// Rescales value/timescale seconds to microseconds in 128-bit arithmetic so the product cannot
// overflow; a timescale below 1 or a result outside uint64_t gives 0. Example: value 90000 at
// timescale 600 is 150 seconds, 150000000 us.
std::uint64_t presentation_time_us(platform::PresentationTime time) {
    if (time.timescale < 1) return 0;
    const __int128 us = static_cast<__int128>(time.value) * 1'000'000 / time.timescale;
    if (us < 0 || us > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) return 0;
    return static_cast<std::uint64_t>(us);
}

// Only 16- and 24-bit non-float data is converted as integers; every other case, including no
// format at all, is read as 32-bit floats.
ConvertedAudio convert_audio(const platform::AudioBufferList& list,
                             const std::optional<platform::AudioFormatDescription>& format) {
    std::optional<std::uint32_t> bits;
    bool is_float = true;
    if (format) {
        const bool sound = format->media_type == platform::MediaType::Sound;
        if (sound && format->bits_per_channel != 0) bits = format->bits_per_channel;
        is_float = sound && (format->format_flags & platform::kAudioFormatFlagIsFloat) != 0;
    }

    // The buffers' own channel counts are not consulted: the layout follows
    // from how many buffers there are.
    std::vector<std::vector<float>> converted;
    for (const platform::AudioBuffer& buffer : list.buffers) {
        if (!buffer.data || buffer.data->empty()) continue;
        const std::span<const std::uint8_t> bytes(*buffer.data);
        if (bits == 16u && !is_float) {
            converted.push_back(int16_samples(bytes));
        } else if (bits == 24u && !is_float) {
            converted.push_back(int24_samples(bytes));
        } else {
            converted.push_back(float_samples(bytes));
        }
    }

    ConvertedAudio result;
    if (converted.empty()) return result;
    // Two planes of equal length are taken as left and right and interleaved: planes of 512
    // samples each give 1024 samples, L R L R. Any other count, or unequal lengths, is
    // concatenated as mono.
    if (converted.size() == 2 && converted[0].size() == converted[1].size()) {
        const auto& left = converted[0];
        const auto& right = converted[1];
        result.samples.resize(left.size() * 2);
        for (std::size_t i = 0; i < left.size(); ++i) {
            result.samples[2 * i] = left[i];
            result.samples[2 * i + 1] = right[i];
        }
        result.channels = 2;
    } else {
        for (const auto& block : converted) {
            result.samples.insert(result.samples.end(), block.begin(), block.end());
        }
        result.channels = 1;
    }

    result.sample_rate = kFallbackSampleRate;
    if (format && format->media_type == platform::MediaType::Sound && format->sample_rate > 0) {
        result.sample_rate = saturating_rate(format->sample_rate);
    }
    return result;
}

CaptureHandler::CaptureHandler(runtime::Sender<CaptureFrame> tx, std::string output_kind,
                               VideoBudget budget, std::shared_ptr<CaptureFigures> figures)
    : tx_(std::move(tx)),
      output_kind_(std::move(output_kind)),
      budget_(std::move(budget)),
      figures_(std::move(figures)) {}

// A handler is bound to one output kind by its label; a buffer of another kind returns false and
// is ignored.
bool CaptureHandler::accepts(platform::StreamOutputType type) const {
    switch (type) {
        case platform::StreamOutputType::Screen:
            return output_kind_ == "SCREEN";
        case platform::StreamOutputType::Audio:
            return output_kind_ == "AUDIO";
        case platform::StreamOutputType::Microphone:
            return output_kind_ == "MIC";
    }
    return false;
}

void CaptureHandler::did_output_sample_buffer(platform::SampleBuffer buffer,
                                              platform::StreamOutputType type) {
    if (!accepts(type)) return;
    const std::uint64_t pts_us = presentation_time_us(buffer.presentation_time);
    if (type == platform::StreamOutputType::Screen) {
        on_video(buffer, pts_us);
    } else {
        on_audio(buffer, pts_us, type == platform::StreamOutputType::Microphone);
    }
}

void CaptureHandler::on_video(platform::SampleBuffer& buffer, std::uint64_t pts_us) {
    if (!status_accepted(buffer.frame_status)) return;
    if (!buffer.pixel_buffer) return;
    const platform::PixelBuffer& pixels = *buffer.pixel_buffer;
    const auto lock = pixels.lock_read_only();
    if (!lock) return;

    const auto width = static_cast<std::uint32_t>(pixels.width());
    const auto height = static_cast<std::uint32_t>(pixels.height());
    const std::size_t stride = pixels.bytes_per_row();
    // Four bytes a pixel: a 1920-wide BGRA row needs 7680 bytes, which the stride may exceed with
    // padding.
    const std::size_t row_bytes = std::size_t{width} * 4;

    // Readable: one plane that holds every row in full. Rows narrower than a
    // BGRA row cannot hold the picture either.
    std::size_t locked_size = 0;
    // The overflow check guards height times stride before it is compared with the data size; 1080
    // rows of stride 7936 need 8570880 bytes.
    const bool readable = !pixels.is_planar() && row_bytes <= stride &&
                          !__builtin_mul_overflow(std::size_t{height}, stride, &locked_size) &&
                          pixels.data_size() >= locked_size;
    if (!readable) {
        QLOG_WARN(kLogTarget, "Skipping a frame with no readable non-planar data");
        return;
    }

    // Counted as captured before the budget check, so shed frames are included in this count.
    figures_->captured.fetch_add(1);
    const std::uint64_t length = std::uint64_t{height} * row_bytes;
    std::optional<BudgetGuard> guard = budget_.try_admit(length);
    if (!guard) {
        figures_->shed_in_flight.fetch_add(1);
        const std::uint64_t shed_before = shed_.fetch_add(1);
        // Logs the first shed frame and every thirtieth after it, reporting the running total.
        if (shed_before % 30 == 0) {
            QLOG_WARN(kLogTarget, "Video budget full ({} bytes); shed {} frames", kVideoBudgetLimit,
                      shed_before + 1);
        }
        return;
    }

    // Padded rows are packed; packed ones are handed on as they are.
    PictureBytes packed =
        stride == row_bytes
            ? PictureBytes(lock->bytes(locked_size), pixels.owner())
            : PictureBytes(pack_bgra_rows(lock->bytes(locked_size), row_bytes, stride, height));

    // Logs the mean BGRA of frame 0 and of every 300th frame after it.
    const std::uint64_t frames_before = frames_.fetch_add(1);
    if (frames_before % 300 == 0) {
        const auto mean = mean_bgra(packed);
        QLOG_INFO(kLogTarget, "Video frame {}: {}x{}, {} bytes, mean BGRA {} {} {} {}",
                  frames_before, width, height, length, mean[0], mean[1], mean[2], mean[3]);
    }

    tx_.send(CaptureFrame(CaptureFrame::Video{
        .data = std::move(packed),
        .guard = std::move(*guard),
        .pts_us = pts_us,
        .width = width,
        .height = height,
    }));
}

void CaptureHandler::on_audio(platform::SampleBuffer& buffer, std::uint64_t pts_us, bool is_mic) {
    // A buffer without audio data, or one whose conversion yields no samples, sends nothing and is
    // not counted.
    if (!buffer.audio_buffers) return;
    ConvertedAudio audio = convert_audio(*buffer.audio_buffers, buffer.format_description);
    if (audio.samples.empty()) return;

    const char* label = is_mic ? "Mic" : "System";
    // frames_ counts the audio frames this handler has sent: the first is logged at info, then
    // every thousandth with its RMS level at debug.
    const std::uint64_t sent = frames_.load();
    if (sent == 0) {
        QLOG_INFO(kLogTarget, "[Audio] First {} frame: {}ch {}Hz {} samples", label, audio.channels,
                  audio.sample_rate, audio.samples.size());
    } else if (sent % 1000 == 0) {
        float sum = 0.0f;
        for (float s : audio.samples) sum += s * s;
        // Root mean square over all channels' samples together; samples is non-empty here, so the
        // division is by at least one.
        const float rms = std::sqrt(sum / static_cast<float>(audio.samples.size()));
        QLOG_DEBUG(kLogTarget, "[Audio] {} {}ch {}Hz {} samples, rms={:.4f}", label, audio.channels,
                   audio.sample_rate, audio.samples.size(), rms);
    }
    frames_.fetch_add(1);

    tx_.send(CaptureFrame(CaptureFrame::Audio{
        .samples = std::move(audio.samples),
        .pts_us = pts_us,
        .sample_rate = audio.sample_rate,
        .channels = audio.channels,
        .is_mic = is_mic,
    }));
}

}  // namespace quinsely::capture::screen
