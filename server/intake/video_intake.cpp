// Checks an uploaded or given video with the FFmpeg libraries and stores it in the form the app streams:
// H.264 video (AAC audio, if any) in an MP4 whose index (moov) comes before the media data.
#include "server/intake/video_intake.h"

#include "server/common/ffmpeg_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <system_error>

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

using ffmpeg::Codec;
using ffmpeg::Frame;
using ffmpeg::Input;
using ffmpeg::Output;
using ffmpeg::Packet;
using ffmpeg::Scaler;

// Opens a video with FFmpeg, proves that a frame of it decodes, and writes it as an MP4 when asked
// to. OpenInput gathers the streams, the video decoder and the facts; ProbeVideo stops there,
// while StoreVideoAsMp4 passes the same opened input on to CopyStreams or Convert, depending on
// facts.ready. Both rewind first because probing has consumed packets, then add all streams, write
// the header, write packets and finish with the trailer. In Convert, the video and audio
// converters each own an encoder, and both write through Encode and Drain into one muxer.
struct ResampleCloser {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoCloser {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using Resampler = std::unique_ptr<SwrContext, ResampleCloser>;
using Fifo = std::unique_ptr<AVAudioFifo, FifoCloser>;

// Returns false so that a bool function can report and leave in one statement; functions returning
// a handle or an optional call it and then return their own empty value. A null `error` drops the
// text.
bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // The result can be ignored: av_strerror writes a generic description even for a code it does
    // not know.
    av_strerror(code, text, sizeof text);
    return text;
}

// The stream indexes refer to `format`, and -1 means there is no such stream. The demuxer and
// decoder keep their position from probing, so Rewind must come before the packets are read again.
struct OpenedInput {
    Input format;
    int video = -1;
    int audio = -1;
    Codec video_decoder;
    VideoFacts facts;
};

Codec OpenDecoder(const AVStream* stream, std::string* error) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        Fail(error, std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id));
        return nullptr;
    }
    Codec ctx(avcodec_alloc_context3(codec));
    // Besides the picture or sound format, this copies the codec's extra data, such as the H.264
    // parameter sets an MP4 keeps outside its packets.
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) {
        Fail(error, "cannot set up the decoder");
        return nullptr;
    }
    // Tells the decoder which unit the packets' time stamps are in.
    ctx->pkt_timebase = stream->time_base;
    ctx->thread_count = 2;
    if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0) {
        Fail(error, std::string("cannot open the ") + codec->name + " decoder: " + AvError(rc));
        return nullptr;
    }
    return ctx;
}

// Opens the container, picks the streams and decodes the first video frame.
std::optional<OpenedInput> OpenInput(const fs::path& path, std::string* error) {
    std::error_code ec;
    // The error_code overload reports a failure as false instead of throwing, so a missing path
    // and a directory end in the same message.
    if (!fs::is_regular_file(path, ec)) {
        Fail(error, "it is not a readable file");
        return std::nullopt;
    }
    OpenedInput in;
    AVFormatContext* raw = nullptr;
    // This level is global to the process, not to this input; FFmpeg's messages less severe than
    // fatal are silenced from here on.
    av_log_set_level(AV_LOG_FATAL);
    // On failure FFmpeg leaves `raw` null, so there is nothing to release; only a successful open
    // is handed to the owning handle.
    if (const int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
        Fail(error, "it is not a video FFmpeg can open (" + AvError(rc) +
                        "); give a video file such as MP4, MOV, AVI or WebM");
        return std::nullopt;
    }
    in.format.reset(raw);
    // Some containers do not state everything in their header, so FFmpeg reads ahead into the
    // packets. The codec parameters used below rely on this.
    if (avformat_find_stream_info(in.format.get(), nullptr) < 0) {
        Fail(error, "its streams cannot be read (a damaged or cut-short file?)");
        return std::nullopt;
    }
    in.video = av_find_best_stream(in.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (in.video < 0) {
        Fail(error, "it holds no video stream (sound only?)");
        return std::nullopt;
    }
    const AVStream* video = in.format->streams[in.video];
    // Cover art in a music file appears as a video stream with this flag.
    if (video->disposition & AV_DISPOSITION_ATTACHED_PIC) {
        Fail(error, "it holds only a still picture, not a video");
        return std::nullopt;
    }
    // Passing the video stream makes FFmpeg prefer sound from the same programme when a file
    // carries several.
    const int audio = av_find_best_stream(in.format.get(), AVMEDIA_TYPE_AUDIO, -1, in.video, nullptr, 0);
    // A sound track without a decoder does not refuse the video: `audio` stays -1 and everything
    // after treats the input as silent.
    if (audio >= 0 && avcodec_find_decoder(in.format->streams[audio]->codecpar->codec_id) != nullptr) in.audio = audio;
    in.facts.width = video->codecpar->width;
    in.facts.height = video->codecpar->height;
    // An undetermined size is reported as 0 and is refused here too, before a decoder is opened
    // for it.
    if (in.facts.width <= 0 || in.facts.height <= 0 || in.facts.width > kMaxVideoSide ||
        in.facts.height > kMaxVideoSide) {
        Fail(error, "its picture size " + std::to_string(in.facts.width) + "x" +
                        std::to_string(in.facts.height) + " is outside 1.." + std::to_string(kMaxVideoSide));
        return std::nullopt;
    }
    in.facts.container = in.format->iformat->name;
    in.facts.video_codec = avcodec_get_name(video->codecpar->codec_id);
    if (in.audio >= 0) in.facts.audio_codec = avcodec_get_name(in.format->streams[in.audio]->codecpar->codec_id);
    // The duration is in microseconds: 12500000 becomes 12.5 seconds. An unknown duration is
    // negative and is not stored.
    if (in.format->duration > 0) in.facts.duration_seconds = static_cast<double>(in.format->duration) / AV_TIME_BASE;
    // Only the codecs count, not the container, so H.264 with AAC in a Matroska file is copied
    // rather than encoded again.
    in.facts.ready = video->codecpar->codec_id == AV_CODEC_ID_H264 &&
                     (in.audio < 0 || in.format->streams[in.audio]->codecpar->codec_id == AV_CODEC_ID_AAC);

    in.video_decoder = OpenDecoder(video, error);
    if (!in.video_decoder) return std::nullopt;
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!packet || !frame) {
        Fail(error, "out of memory");
        return std::nullopt;
    }
    bool decoded = false;
    // A decoder may need several packets before its first frame, so send errors are ignored and
    // only a received frame counts. The limit counts packets of all streams and bounds the work on
    // a file that never yields one.
    for (int packets = 0; !decoded && packets < 2000; ++packets) {
        const int rc = av_read_frame(in.format.get(), packet.get());
        if (rc < 0) {
            // At the end of the file a null packet makes the decoder release the frames it holds
            // back, so a clip shorter than the decoder's delay still passes. One more receive
            // follows before the loop stops.
            avcodec_send_packet(in.video_decoder.get(), nullptr);
        } else if (packet->stream_index == in.video) {
            avcodec_send_packet(in.video_decoder.get(), packet.get());
        }
        av_packet_unref(packet.get());
        decoded = avcodec_receive_frame(in.video_decoder.get(), frame.get()) == 0;
        if (rc < 0) break;
    }
    if (!decoded) {
        Fail(error, "no video frame of it could be decoded (a damaged file?)");
        return std::nullopt;
    }
    return in;
}

// Tries the key frame at or before time 0 first, then accepts any position FFmpeg can reach, for
// files that do not allow the first seek.
bool Rewind(OpenedInput& in, std::string* error) {
    if (av_seek_frame(in.format.get(), -1, 0, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(in.format.get(), -1, INT64_MIN, 0, INT64_MAX, 0) < 0) {
        return Fail(error, "cannot go back to the start of the video");
    }
    // Drops what the decoder holds from probing. If probing reached the end of the file, the
    // decoder is also in its draining state and would take no packets until flushed.
    avcodec_flush_buffers(in.video_decoder.get());
    return true;
}

Output OpenOutput(const fs::path& path, std::string* error) {
    AVFormatContext* raw = nullptr;
    // The format is named outright, so the destination's extension has no influence on it.
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()) < 0 || raw == nullptr) {
        Fail(error, "the MP4 writer is not available");
        return nullptr;
    }
    Output out(raw);
    if (const int rc = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE); rc < 0) {
        Fail(error, "cannot write " + path.string() + ": " + AvError(rc));
        return nullptr;
    }
    return out;
}

bool WriteHeader(AVFormatContext* out, std::string* error) {
    AVDictionary* options = nullptr;
    // With faststart the index is moved to the front while the trailer is written, so the file has
    // its streaming form only after av_write_trailer succeeds. All streams must have been added
    // before the header.
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int rc = avformat_write_header(out, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    if (rc < 0) return Fail(error, "cannot start the MP4 file: " + AvError(rc));
    return true;
}

// Must see the packet before its times are rescaled, since it reads them in the input stream's
// time base. A pts of 900000 at 1/90000 is 10 seconds; in a 40-second video that reports 0.25.
// Callers start `last_percent` at -1 so that 0 is reported, and times that step back, as with
// reordered frames, report nothing.
void Report(const VideoProgress& progress, const OpenedInput& in, const AVPacket& packet, int& last_percent) {
    if (!progress || in.facts.duration_seconds <= 0 || packet.pts == AV_NOPTS_VALUE) return;
    const AVStream* stream = in.format->streams[packet.stream_index];
    const double at = static_cast<double>(packet.pts) * av_q2d(stream->time_base);
    const int percent = std::clamp(static_cast<int>(at / in.facts.duration_seconds * 100.0), 0, 100);
    if (percent > last_percent) {
        last_percent = percent;
        progress(percent / 100.0);
    }
}

// Packets of H.264 (+ AAC) go into the new file unchanged.
bool CopyStreams(OpenedInput& in, const fs::path& destination, const VideoProgress& progress, std::string* error) {
    if (!Rewind(in, error)) return false;
    Output out = OpenOutput(destination, error);
    if (!out) return false;
    // Slot 0 is video and slot 1 is audio. A source with sound as stream 0 and video as stream 1
    // gives map {1, 0} and out_index {0, 1}; without sound, slot 1 stays at -1 in both.
    int map[2] = {in.video, in.audio};
    int out_index[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        if (map[i] < 0) continue;
        AVStream* stream = avformat_new_stream(out.get(), nullptr);
        if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, in.format->streams[map[i]]->codecpar) < 0) {
            return Fail(error, "cannot set up the MP4 streams");
        }
        // The tag belongs to the source container and may be invalid in MP4; 0 lets the muxer
        // choose its own.
        stream->codecpar->codec_tag = 0;
        // Only a wish: writing the header may replace it, which is why packets are rescaled to the
        // output stream's actual time base.
        stream->time_base = in.format->streams[map[i]]->time_base;
        out_index[i] = stream->index;
    }
    if (!WriteHeader(out.get(), error)) return false;
    Packet packet(av_packet_alloc());
    if (!packet) return Fail(error, "out of memory");
    int last_percent = -1;
    while (av_read_frame(in.format.get(), packet.get()) >= 0) {
        // Without sound, in.audio is -1 and matches no packet, so slot 1 is never chosen with an
        // unset output index.
        const int slot = packet->stream_index == in.video ? 0 : packet->stream_index == in.audio ? 1 : -1;
        if (slot < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        Report(progress, in, *packet, last_percent);
        // For example, a time of 40 at 1/1000 becomes 3600 at 1/90000.
        av_packet_rescale_ts(packet.get(), in.format->streams[map[slot]]->time_base,
                             out->streams[out_index[slot]]->time_base);
        packet->stream_index = out_index[slot];
        // The byte position refers to the source file and means nothing in the new one.
        packet->pos = -1;
        // The muxer may hold packets back to interleave the streams by decoding time. It takes
        // over the packet's data, so the unref that follows finds it blank.
        const int rc = av_interleaved_write_frame(out.get(), packet.get());
        av_packet_unref(packet.get());
        if (rc < 0) return Fail(error, "cannot write the MP4 file: " + AvError(rc));
    }
    if (const int rc = av_write_trailer(out.get()); rc < 0)
        return Fail(error, "cannot finish the MP4 file: " + AvError(rc));
    return true;
}

// One output stream of a conversion: its encoder and where its packets go.
struct EncodedStream {
    Codec encoder;
    // Owned by the muxer context, so it must not be freed here and is valid only as long as that
    // context.
    AVStream* stream = nullptr;
};

bool Drain(AVCodecContext* encoder, AVStream* stream, AVFormatContext* out, std::string* error) {
    Packet packet(av_packet_alloc());
    if (!packet) return Fail(error, "out of memory");
    for (;;) {
        const int rc = avcodec_receive_packet(encoder, packet.get());
        // EAGAIN means the encoder wants more input and EOF that it has been flushed completely;
        // both end the draining normally.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return Fail(error, "the encoder failed: " + AvError(rc));
        // A time of 50 at 1/25 becomes 25600 at 1/12800; both are 2 seconds.
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int written = av_interleaved_write_frame(out, packet.get());
        av_packet_unref(packet.get());
        if (written < 0) return Fail(error, "cannot write the MP4 file: " + AvError(written));
    }
}

// A null frame ends the stream and makes the encoder give up its delayed packets. Draining after
// every send leaves room for the next frame, so the encoder does not answer EAGAIN.
bool Encode(EncodedStream& s, const AVFrame* frame, AVFormatContext* out, std::string* error) {
    if (const int rc = avcodec_send_frame(s.encoder.get(), frame); rc < 0 && rc != AVERROR_EOF) {
        return Fail(error, "the encoder refused a frame: " + AvError(rc));
    }
    return Drain(s.encoder.get(), s.stream, out, error);
}

// Open adds a stream and so must run before the header is written; Push comes after it. `next_pts`
// is both the next frame's time and the count of frames converted, which Convert checks at the
// end.
struct VideoConverter {
    EncodedStream out;
    Scaler scaler;
    Frame picture;
    std::int64_t next_pts = 0;

    bool Open(const OpenedInput& in, AVFormatContext* muxer, std::string* error) {
        // Preferred by name because the preset and crf options below are its own. With another
        // H.264 encoder, options it does not know stay in the dictionary and do not make the open
        // fail.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (codec == nullptr) return Fail(error, "this FFmpeg has no H.264 encoder");
        const AVCodecContext* dec = in.video_decoder.get();
        out.encoder.reset(avcodec_alloc_context3(codec));
        if (!out.encoder) return Fail(error, "out of memory");
        AVCodecContext* enc = out.encoder.get();
        // H.264 in 4:2:0 needs even sides.
        enc->width = std::max(2, dec->width & ~1);
        // Clearing the lowest bit rounds down to even: 1081 becomes 1080. A side of 1 would become
        // 0 and is raised to 2.
        enc->height = std::max(2, dec->height & ~1);
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        enc->sample_aspect_ratio = dec->sample_aspect_ratio;
        AVRational rate = av_guess_frame_rate(in.format.get(), in.format->streams[in.video], nullptr);
        // An unknown or implausible rate falls back to 25. The time base is its inverse, so one
        // tick is one frame, which the numbering in Push relies on.
        if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 120.0) rate = AVRational{25, 1};
        enc->framerate = rate;
        enc->time_base = av_inv_q(rate);
        enc->thread_count = 2;
        // MP4 keeps the codec's parameter sets in its header instead of repeating them in the
        // stream. The flag must be set before the encoder is opened.
        if ((muxer->oformat->flags & AVFMT_GLOBALHEADER) != 0) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "veryfast", 0);
        av_dict_set(&options, "crf", "23", 0);
        const int rc = avcodec_open2(enc, codec, &options);
        av_dict_free(&options);
        if (rc < 0) return Fail(error, "cannot open the H.264 encoder: " + AvError(rc));
        out.stream = avformat_new_stream(muxer, nullptr);
        // Copied only after the open, which is when the encoder has produced its extra data.
        if (out.stream == nullptr || avcodec_parameters_from_context(out.stream->codecpar, enc) < 0) {
            return Fail(error, "cannot set up the MP4 video stream");
        }
        out.stream->time_base = enc->time_base;
        out.stream->avg_frame_rate = rate;
        picture.reset(av_frame_alloc());
        if (!picture) return Fail(error, "out of memory");
        picture->format = enc->pix_fmt;
        picture->width = enc->width;
        picture->height = enc->height;
        if (av_frame_get_buffer(picture.get(), 0) < 0) return Fail(error, "out of memory");
        return true;
    }

    // Frames are renumbered at the output rate: the app plays by frame times, and a source with gaps or
    // repeated stamps would otherwise give the encoder times that go backwards.
    bool Push(const AVFrame* frame, AVFormatContext* muxer, std::string* error) {
        AVCodecContext* enc = out.encoder.get();
        // sws_getCachedContext returns the same context if nothing changed, or frees it and makes
        // a new one. Ownership is therefore released to it and taken back from its result. Using
        // the frame's own size and format lets a source change them midway.
        scaler.reset(sws_getCachedContext(scaler.release(), frame->width, frame->height,
                                          static_cast<AVPixelFormat>(frame->format), enc->width, enc->height,
                                          enc->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler) return Fail(error, "cannot convert the video's pixel format");
        // The encoder may still refer to the previous picture's buffer; this gives the frame a new
        // one in that case, so that scaling does not overwrite a picture waiting to be encoded.
        if (av_frame_make_writable(picture.get()) < 0) return Fail(error, "out of memory");
        sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, picture->data, picture->linesize);
        picture->pts = next_pts++;
        return Encode(out, picture.get(), muxer, error);
    }
};

// Sound passes from the decoder through the resampler and the FIFO to the encoder. Open must
// precede the header; one final Push with a null frame empties the resampler and the FIFO.
struct AudioConverter {
    EncodedStream out;
    Codec decoder;
    Resampler resampler;
    Fifo fifo;
    Frame chunk;
    std::int64_t next_pts = 0;

    bool Open(const OpenedInput& in, AVFormatContext* muxer, std::string* error) {
        decoder = OpenDecoder(in.format->streams[in.audio], error);
        if (!decoder) return false;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (codec == nullptr) return Fail(error, "this FFmpeg has no AAC encoder");
        out.encoder.reset(avcodec_alloc_context3(codec));
        if (!out.encoder) return Fail(error, "out of memory");
        AVCodecContext* enc = out.encoder.get();
        enc->sample_rate = 48000;
        enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        // Mono stays mono at 64000 bits per second; stereo and anything wider, such as 5.1,
        // becomes stereo at 128000.
        const int channels = std::clamp(decoder->ch_layout.nb_channels, 1, 2);
        av_channel_layout_default(&enc->ch_layout, channels);
        enc->bit_rate = 64000 * channels;
        // One tick is one sample, so `next_pts` advances by the number of samples sent.
        enc->time_base = AVRational{1, enc->sample_rate};
        if ((muxer->oformat->flags & AVFMT_GLOBALHEADER) != 0) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int rc = avcodec_open2(enc, codec, nullptr); rc < 0) {
            return Fail(error, "cannot open the AAC encoder: " + AvError(rc));
        }
        out.stream = avformat_new_stream(muxer, nullptr);
        if (out.stream == nullptr || avcodec_parameters_from_context(out.stream->codecpar, enc) < 0) {
            return Fail(error, "cannot set up the MP4 audio stream");
        }
        out.stream->time_base = enc->time_base;
        AVChannelLayout source_layout{};
        // Some sources state only a channel count. The resampler needs an actual layout, so the
        // usual one for that count is assumed.
        if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder->ch_layout.nb_channels <= 0) {
            av_channel_layout_default(&source_layout, std::max(1, decoder->ch_layout.nb_channels));
        } else {
            av_channel_layout_copy(&source_layout, &decoder->ch_layout);
        }
        SwrContext* raw = nullptr;
        const int rc = swr_alloc_set_opts2(&raw, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &source_layout,
                                           decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&source_layout);
        // Handed over before the checks so that a context that fails to initialise is freed as
        // well.
        resampler.reset(raw);
        if (rc < 0 || !resampler || swr_init(resampler.get()) < 0) return Fail(error, "cannot convert the audio");
        // The frame size is known only once the encoder is open. The capacity is just a start, as
        // the FIFO grows when written to.
        fifo.reset(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, enc->frame_size * 4));
        chunk.reset(av_frame_alloc());
        if (!fifo || !chunk) return Fail(error, "out of memory");
        return true;
    }

    // Resampled samples queue in the FIFO; the encoder takes them in its own frame size.
    bool Push(const AVFrame* frame, AVFormatContext* muxer, std::string* error) {
        AVCodecContext* enc = out.encoder.get();
        // An upper bound that includes samples the resampler still holds. With a null frame it
        // covers just those, so the same path flushes them.
        const int room = swr_get_out_samples(resampler.get(), frame != nullptr ? frame->nb_samples : 0);
        if (room > 0) {
            uint8_t** planes = nullptr;
            if (av_samples_alloc_array_and_samples(&planes, nullptr, enc->ch_layout.nb_channels, room, enc->sample_fmt,
                                                   0) < 0) {
                return Fail(error, "out of memory");
            }
            const int got = swr_convert(resampler.get(), planes, room,
                                        frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                        frame != nullptr ? frame->nb_samples : 0);
            const bool queued =
                got <= 0 || av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(planes), got) >= got;
            // One allocation holds the samples of all channels and another the plane pointers.
            // Both are freed before `queued` is checked, so a failed write leaks neither.
            av_freep(&planes[0]);
            av_freep(&planes);
            if (!queued) return Fail(error, "out of memory");
        }
        const bool last = frame == nullptr;
        // With a frame size of 1024 and 2500 samples queued, two chunks go out and 452 samples
        // wait for the next call. Only the last call sends such a short chunk, which AAC accepts
        // just at the end.
        while (av_audio_fifo_size(fifo.get()) >= enc->frame_size || (last && av_audio_fifo_size(fifo.get()) > 0)) {
            const int samples = std::min(av_audio_fifo_size(fifo.get()), enc->frame_size);
            // The encoder may still refer to the previous chunk, so each one gets its own buffer.
            // The unref also clears the fields, which is why they are all set again.
            av_frame_unref(chunk.get());
            chunk->nb_samples = samples;
            chunk->format = enc->sample_fmt;
            chunk->sample_rate = enc->sample_rate;
            if (av_channel_layout_copy(&chunk->ch_layout, &enc->ch_layout) < 0 ||
                av_frame_get_buffer(chunk.get(), 0) < 0) {
                return Fail(error, "out of memory");
            }
            av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(chunk->data), samples);
            chunk->pts = next_pts;
            next_pts += samples;
            if (!Encode(out, chunk.get(), muxer, error)) return false;
        }
        return true;
    }
};

bool Convert(OpenedInput& in, const fs::path& destination, const VideoProgress& progress, std::string* error) {
    if (!Rewind(in, error)) return false;
    Output out = OpenOutput(destination, error);
    if (!out) return false;
    VideoConverter video;
    if (!video.Open(in, out.get(), error)) return false;
    std::optional<AudioConverter> audio;
    if (in.audio >= 0) {
        audio.emplace();
        if (!audio->Open(in, out.get(), error)) return false;
    }
    if (!WriteHeader(out.get(), error)) return false;
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!packet || !frame) return Fail(error, "out of memory");
    int last_percent = -1;

    // Sends one packet (nullptr: the end) to a decoder and passes every frame it gives to `push`.
    auto decode = [&](AVCodecContext* decoder, const AVPacket* p, auto&& push) {
        if (const int rc = avcodec_send_packet(decoder, p); rc < 0 && rc != AVERROR_EOF && rc != AVERROR(EAGAIN)) {
            return true;  // a damaged packet: skip it as a player would
        }
        // Takes every waiting frame, so the decoder has room for the next packet. A decoding error
        // gives up this packet only; false is returned just when `push` fails, which ends the
        // conversion.
        for (;;) {
            const int rc = avcodec_receive_frame(decoder, frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return true;
            const bool ok = push(frame.get());
            av_frame_unref(frame.get());
            if (!ok) return false;
        }
    };
    auto push_video = [&](const AVFrame* f) { return video.Push(f, out.get(), error); };
    auto push_audio = [&](const AVFrame* f) { return audio->Push(f, out.get(), error); };

    while (av_read_frame(in.format.get(), packet.get()) >= 0) {
        Report(progress, in, *packet, last_percent);
        bool ok = true;
        if (packet->stream_index == in.video) {
            ok = decode(in.video_decoder.get(), packet.get(), push_video);
        } else if (audio && packet->stream_index == in.audio) {
            ok = decode(audio->decoder.get(), packet.get(), push_audio);
        }
        av_packet_unref(packet.get());
        if (!ok) return false;
    }
    // The decoder's held-back frames must reach the encoder before the null frame ends it, since
    // it takes no more afterwards.
    if (!decode(in.video_decoder.get(), nullptr, push_video) || !Encode(video.out, nullptr, out.get(), error)) {
        return false;
    }
    if (audio) {
        // The order follows the sound's path: the decoder's last frames, then the rest of the
        // resampler and FIFO, then the encoder's delayed packets.
        if (!decode(audio->decoder.get(), nullptr, push_audio) || !audio->Push(nullptr, out.get(), error) ||
            !Encode(audio->out, nullptr, out.get(), error)) {
            return false;
        }
    }
    // Damaged packets are skipped without an error, so the loop can finish without a single
    // picture.
    if (video.next_pts == 0) return Fail(error, "no video frame could be decoded");
    if (const int rc = av_write_trailer(out.get()); rc < 0)
        return Fail(error, "cannot finish the MP4 file: " + AvError(rc));
    return true;
}

}  // namespace

// Writes nothing; success means that at least one video frame was decoded, not the whole file.
std::optional<VideoFacts> ProbeVideo(const fs::path& path, std::string* error) {
    auto in = OpenInput(path, error);
    if (!in) return std::nullopt;
    return in->facts;
}

// The returned facts describe the source, so after a conversion they still name its original
// codecs and `ready` is false.
std::optional<VideoFacts> StoreVideoAsMp4(const fs::path& source, const fs::path& destination,
                                          const VideoProgress& progress, std::string* error) {
    auto in = OpenInput(source, error);
    if (!in) return std::nullopt;
    const bool ok =
        in->facts.ready ? CopyStreams(*in, destination, progress, error) : Convert(*in, destination, progress, error);
    std::error_code ec;
    if (!ok) {
        // The writer's handle is gone by now, its function having returned. The error_code
        // overload keeps a file that was never created from throwing, and the reason in `error`
        // stays as it was.
        fs::remove(destination, ec);
        return std::nullopt;
    }
    // Reports from packet times can stop short of the end, or never come when the duration is
    // unknown.
    if (progress) progress(1.0);
    return in->facts;
}

}  // namespace orbisto::server
