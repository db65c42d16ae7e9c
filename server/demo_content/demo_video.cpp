// Short procedural demo videos (moving shapes, a frame counter, colour bars), H.264 in MP4.
#include "server/demo_content/demo_video.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <system_error>

namespace orbisto::demo {
namespace {

cv::Mat DrawFrame(const VideoParams& p, int i) {
    cv::Mat frame(p.height, p.width, CV_8UC3, cv::Scalar(40, 30, 20));
    const cv::Scalar bars[] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                               {255, 0, 255},   {0, 0, 255},   {255, 0, 0}};
    const int bar_w = p.width / 7;
    for (int b = 0; b < 7; ++b) {
        cv::rectangle(frame, cv::Rect(b * bar_w, 0, bar_w, p.height / 6), bars[b], -1);
    }
    const double t = static_cast<double>(i) / std::max(1, p.frames);
    const int r = std::max(10, std::min(p.width, p.height) / 8);
    const cv::Point ball(static_cast<int>(r + (p.width - 2 * r) * (0.5 + 0.5 * std::sin(2 * CV_PI * t))),
                         static_cast<int>(p.height / 2 + (p.height / 4) * std::cos(4 * CV_PI * t)));
    cv::circle(frame, ball, r, cv::Scalar(60, 180, 255), -1, cv::LINE_AA);
    const cv::Point centre(p.width / 2, p.height * 2 / 3);
    const double angle = 360.0 * t;
    cv::ellipse(frame, centre, cv::Size(r * 2, r / 2), angle, 0, 360, cv::Scalar(255, 120, 60), -1, cv::LINE_AA);
    const double scale = std::max(0.8, p.width / 640.0);
    cv::putText(frame, p.label, cv::Point(20, p.height - 30 - static_cast<int>(40 * scale)), cv::FONT_HERSHEY_DUPLEX,
                scale, cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    cv::putText(frame, "frame " + std::to_string(i + 1) + "/" + std::to_string(p.frames), cv::Point(20, p.height - 20),
                cv::FONT_HERSHEY_SIMPLEX, scale * 0.8, cv::Scalar(200, 255, 200), 2, cv::LINE_AA);
    return frame;
}

}  // namespace

bool WriteDemoVideo(const std::filesystem::path& path, const VideoParams& params, std::string* error) {
    if (params.width < 16 || params.height < 16 || params.width % 2 != 0 || params.height % 2 != 0 ||
        params.frames < 1 || params.fps < 1) {
        if (error != nullptr) *error = "video size must be even and at least 16x16, with frames and fps above 0";
        return false;
    }
    const int codecs[] = {cv::VideoWriter::fourcc('a', 'v', 'c', '1'), cv::VideoWriter::fourcc('m', 'p', '4', 'v')};
    for (int codec : codecs) {
        try {
            cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, codec, params.fps,
                                   cv::Size(params.width, params.height));
            if (!writer.isOpened()) continue;
            for (int i = 0; i < params.frames; ++i) writer.write(DrawFrame(params, i));
            writer.release();
            std::error_code ec;
            if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
        } catch (const cv::Exception&) {
            // try the next encoder
        }
    }
    if (error != nullptr) *error = "no video encoder could write " + path.string();
    return false;
}

}  // namespace orbisto::demo
