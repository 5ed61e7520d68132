/*
 * Decodes encoder output with libavcodec so tests can check it. Frames arrive as units, each
 * preceded by a 4-byte big-endian length. annexB rewrites them with start codes, and decode feeds
 * them to a single-threaded H.264 or HEVC decoder. The parameter sets given at construction become
 * an Annex B header that goes before the first frame only. A decoded picture's planes are copied
 * row by row, without stride padding, into a Picture. expectedYCbCr and psnr help compare its
 * samples with the colours that were encoded.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace fakes {

// Decodes length-prefixed H.264 or HEVC frames with libavcodec, for checking what an encoder made.
class TestVideoDecoder {
public:
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> luma;  // width × height
        std::vector<std::uint8_t> cb;    // (width / 2) × (height / 2)
        std::vector<std::uint8_t> cr;
        bool isKeyframe = false;
        int pictureType = 0;

        std::uint8_t lumaAt(int x, int y) const { return luma[static_cast<std::size_t>(y * width + x)]; }
        std::uint8_t cbAt(int x, int y) const {
            // Chroma is stored at half resolution. With width 320, pixel (5, 7) reads index (7 /
            // 2) × 160 + 5 / 2 = 482.
            return cb[static_cast<std::size_t>((y / 2) * (width / 2) + x / 2)];
        }
        std::uint8_t crAt(int x, int y) const {
            return cr[static_cast<std::size_t>((y / 2) * (width / 2) + x / 2)];
        }
    };

    TestVideoDecoder(bool hevc, const std::vector<std::vector<std::uint8_t>>& parameterSets) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        // With a single thread there is no frame threading, which in libavcodec holds pictures
        // back across several packets.
        context_->thread_count = 1;
        avcodec_open2(context_, codec, nullptr);
        for (const auto& set : parameterSets) {
            appendStartCode(header_);
            header_.insert(header_.end(), set.begin(), set.end());
        }
    }
    ~TestVideoDecoder() { avcodec_free_context(&context_); }

    // Annex B from length-prefixed units; none when a length runs past the end.
    static std::optional<std::vector<std::uint8_t>> annexB(std::span<const std::uint8_t> frame) {
        std::vector<std::uint8_t> out;
        std::size_t offset = 0;
        while (offset < frame.size()) {
            // A tail shorter than a length prefix, such as 2 stray bytes, makes the whole frame
            // invalid.
            if (frame.size() - offset < 4) {
                return std::nullopt;
            }
            // The length is big-endian: the bytes 00 00 01 2C give 300.
            const std::size_t length = (std::size_t{frame[offset]} << 24) |
                                       (std::size_t{frame[offset + 1]} << 16) |
                                       (std::size_t{frame[offset + 2]} << 8) | frame[offset + 3];
            offset += 4;
            // A zero length is rejected. Comparing against the bytes left, rather than adding
            // offset and length, cannot overflow.
            if (length == 0 || frame.size() - offset < length) {
                return std::nullopt;
            }
            appendStartCode(out);
            out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset),
                       frame.begin() + static_cast<std::ptrdiff_t>(offset + length));
            offset += length;
        }
        return out;
    }

    std::optional<Picture> decode(std::span<const std::uint8_t> frame) {
        auto units = annexB(frame);
        if (!units) {
            return std::nullopt;
        }
        // first_ is cleared before the send, so the header is prepended once, whether or not that
        // first send succeeds.
        std::vector<std::uint8_t> bytes = first_ ? header_ : std::vector<std::uint8_t>{};
        first_ = false;
        bytes.insert(bytes.end(), units->begin(), units->end());
        // libavcodec reads past the end of packet data, so the buffer gets that many extra zero
        // bytes. The packet size below leaves them out.
        bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        AVPacket* packet = av_packet_alloc();
        // The packet only points at `bytes`; it owns no buffer, so freeing it leaves the vector
        // alone.
        packet->data = bytes.data();
        packet->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        const int sent = avcodec_send_packet(context_, packet);
        av_packet_free(&packet);
        if (sent < 0) {
            return std::nullopt;
        }
        AVFrame* decoded = av_frame_alloc();
        std::optional<Picture> picture;
        // Only one receive is tried per packet. A packet that yields no picture yet gives none; if
        // it yields more, only the first is taken.
        if (avcodec_receive_frame(context_, decoded) == 0) {
            Picture p;
            p.width = decoded->width;
            p.height = decoded->height;
            p.isKeyframe = decoded->key_frame != 0;
            p.pictureType = decoded->pict_type;
            for (int y = 0; y < p.height; ++y) {
                const auto* row = decoded->data[0] + static_cast<std::ptrdiff_t>(y) * decoded->linesize[0];
                p.luma.insert(p.luma.end(), row, row + p.width);
            }
            // Chroma rows and columns are half the luma size, which matches 4:2:0 planes.
            for (int y = 0; y < p.height / 2; ++y) {
                const auto* cbRow = decoded->data[1] + static_cast<std::ptrdiff_t>(y) * decoded->linesize[1];
                const auto* crRow = decoded->data[2] + static_cast<std::ptrdiff_t>(y) * decoded->linesize[2];
                p.cb.insert(p.cb.end(), cbRow, cbRow + p.width / 2);
                p.cr.insert(p.cr.end(), crRow, crRow + p.width / 2);
            }
            picture = std::move(p);
        }
        av_frame_free(&decoded);
        return picture;
    }

    // The BT.709 video-range Y'CbCr of an sRGB colour.
    static void expectedYCbCr(std::uint32_t rgb, double& y, double& cb, double& cr) {
        // The colour is packed as 0xRRGGBB. White, 0xFFFFFF, gives luma 1, y 235 and cb = cr =
        // 128.
        const double r = ((rgb >> 16) & 0xFF) / 255.0;
        const double g = ((rgb >> 8) & 0xFF) / 255.0;
        const double b = (rgb & 0xFF) / 255.0;
        // The divisors are 2 × (1 − 0.0722) = 1.8556 and 2 × (1 − 0.2126) = 1.5748, so cb and cr
        // span ±112 around 128.
        const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        y = 16 + 219 * luma;
        cb = 128 + 224 * (b - luma) / 1.8556;
        cr = 128 + 224 * (r - luma) / 1.5748;
    }

    static double psnr(const std::vector<double>& expected, const std::vector<std::uint8_t>& actual) {
        double squared = 0;
        // Samples are compared index by index over expected's length, so `actual` needs at least
        // that many.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const double d = expected[i] - actual[i];
            squared += d * d;
        }
        const double mse = squared / static_cast<double>(expected.size());
        // Identical samples give 99 instead of infinity. A mean squared error of 1 gives 10 ×
        // log10(65025) ≈ 48.13 dB.
        return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    }

private:
    static void appendStartCode(std::vector<std::uint8_t>& out) { out.insert(out.end(), {0, 0, 0, 1}); }

    AVCodecContext* context_ = nullptr;
    std::vector<std::uint8_t> header_;
    bool first_ = true;
};

}  // namespace fakes
