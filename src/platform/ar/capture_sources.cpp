// V4L2 device and video file sources on OpenCV's capture backends; autofocus through V4L2 controls.
#include "platform/ar/capture_sources.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace ar {
namespace {

// Owns a file descriptor; move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    // The moved-from object is left at -1, so exactly one object closes the descriptor.
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            // Closes the descriptor held so far, which nothing else would close once it is
            // overwritten.
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Can be called repeatedly: the -1 keeps a later call or the destructor from closing the same
    // number again, which by then could belong to another open file.
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Repeats a call that a signal interrupted, so callers see -1 only for other failures, with errno
// as ioctl left it.
int Xioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

// A driver refuses the query for a control it does not know; one it knows but flags as disabled
// counts as missing too.
bool HasControl(int fd, std::uint32_t id) {
    v4l2_queryctrl query{};
    query.id = id;
    if (Xioctl(fd, VIDIOC_QUERYCTRL, &query) != 0) return false;
    return (query.flags & V4L2_CTRL_FLAG_DISABLED) == 0;
}

bool SetControl(int fd, std::uint32_t id, std::int32_t value) {
    v4l2_control control{};
    control.id = id;
    control.value = value;
    return Xioctl(fd, VIDIOC_S_CTRL, &control) == 0;
}

// Copies a BGR capture frame into a new RGB picture.
Image ToRgb(const cv::Mat& frame) {
    Image image = Image::Make(frame.cols, frame.rows, PixelFormat::Rgb8);
    // A header over the picture's own pixels, with the size and type cvtColor produces, so the
    // result is written in place. With another size or type OpenCV would allocate a buffer of its
    // own and leave the picture unfilled.
    cv::Mat dst(image.height, image.width, CV_8UC3, image.pixels.data());
    if (frame.channels() == 1) {
        cv::cvtColor(frame, dst, cv::COLOR_GRAY2RGB);
    } else if (frame.channels() == 4) {
        cv::cvtColor(frame, dst, cv::COLOR_BGRA2RGB);
    } else {
        cv::cvtColor(frame, dst, cv::COLOR_BGR2RGB);
    }
    return image;
}

// Accepts the prefix followed by nothing but a non-negative decimal number: "/dev/video12" gives
// 12. "/dev/video" has no digits, "/dev/video2a" stops parsing before its end, "/dev/video-1"
// parses as negative, and a number too big for int sets ec; these all give nullopt.
std::optional<int> DeviceIndex(const std::string& path) {
    const std::string prefix = "/dev/video";
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return std::nullopt;
    int index = 0;
    const char* first = path.data() + prefix.size();
    const char* last = path.data() + path.size();
    const auto [end, ec] = std::from_chars(first, last, index);
    if (ec != std::errc() || end != last || index < 0) return std::nullopt;
    return index;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// DeviceSource

struct DeviceSource::Impl {
    std::string path;
    FrameSize requested;
    cv::VideoCapture capture;
    UniqueFd controlFd;  // a second handle on the node, only for focus controls
    // What the device reports in Open(), then the size of the latest frame delivered.
    FrameSize size;
    // Stays at 30 when the device reports no usable rate, so NextFrame() never divides by zero.
    double fps = 30.0;
    std::int64_t next = 0;
    // Set only once Open() has passed its checks, so a failed attempt can be repeated.
    bool open = false;
};

DeviceSource::DeviceSource(std::string devicePath, FrameSize requested) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(devicePath);
    impl_->requested = requested;
}

// Defined here because unique_ptr can delete Impl only where the struct is complete; the header
// merely declares it.
DeviceSource::~DeviceSource() = default;

bool DeviceSource::Open(std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "cannot open camera " + impl_->path + ": " + why;
        error_ = error;
        return false;
    };
    if (impl_->open) return true;
    const std::optional<int> index = DeviceIndex(impl_->path);
    if (!index) return fail("not a /dev/videoN path");
    if (::access(impl_->path.c_str(), F_OK) != 0) return fail("no such device");
    try {
        if (!impl_->capture.open(*index, cv::CAP_V4L2)) return fail("the device does not open as a V4L2 camera");
        if (impl_->requested.width > 0 && impl_->requested.height > 0) {
            impl_->capture.set(cv::CAP_PROP_FRAME_WIDTH, impl_->requested.width);
            impl_->capture.set(cv::CAP_PROP_FRAME_HEIGHT, impl_->requested.height);
        }
        // Read back after the request, since the values set above are only a wish.
        impl_->size = {static_cast<int>(impl_->capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                       static_cast<int>(impl_->capture.get(cv::CAP_PROP_FRAME_HEIGHT))};
        const double fps = impl_->capture.get(cv::CAP_PROP_FPS);
        if (std::isfinite(fps) && fps > 0.0) impl_->fps = fps;
    } catch (const cv::Exception& e) {
        return fail(e.what());
    }
    if (impl_->size.width <= 0 || impl_->size.height <= 0) return fail("the device reports no frame size");
    // A failure here does not fail Open(): the descriptor is then invalid, frames still arrive,
    // and RequestFocusOnce() returns false.
    impl_->controlFd = UniqueFd(::open(impl_->path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    impl_->open = true;
    error_.clear();
    return true;
}

bool DeviceSource::IsOpen() const {
    return impl_->open;
}

std::optional<CameraFrame> DeviceSource::NextFrame() {
    if (!impl_->open) return std::nullopt;
    cv::Mat frame;
    try {
        // A failed read leaves the source open and the index unchanged, so the caller may try
        // again.
        if (!impl_->capture.read(frame) || frame.empty()) {
            error_ = "camera " + impl_->path + " delivered no frame";
            return std::nullopt;
        }
    } catch (const cv::Exception& e) {
        error_ = "camera " + impl_->path + " failed: " + e.what();
        return std::nullopt;
    }
    CameraFrame out;
    out.image = ToRgb(frame);
    impl_->size = {out.image.width, out.image.height};
    out.index = impl_->next++;
    // The time comes from the number of frames delivered, not from a clock: at 30 fps the frame
    // with index 45 is stamped 1.5 s, and frames the device skips leave no gap.
    out.timestampSeconds = static_cast<double>(out.index) / impl_->fps;
    return out;
}

FrameSize DeviceSource::Size() const {
    return impl_->size;
}
double DeviceSource::FrameRate() const {
    return impl_->fps;
}

bool DeviceSource::RequestFocusOnce() {
    if (!impl_->open || !impl_->controlFd.Valid()) return false;
    const int fd = impl_->controlFd.Get();
    // The one-shot trigger is preferred, as it leaves the continuous autofocus setting alone. True
    // means that the driver accepted the request, not that the lens has finished focusing.
    if (HasControl(fd, V4L2_CID_AUTO_FOCUS_START)) return SetControl(fd, V4L2_CID_AUTO_FOCUS_START, 1);
    // Cameras with only continuous autofocus refocus when it is switched back on.
    if (HasControl(fd, V4L2_CID_FOCUS_AUTO)) {
        return SetControl(fd, V4L2_CID_FOCUS_AUTO, 0) && SetControl(fd, V4L2_CID_FOCUS_AUTO, 1);
    }
    return false;
}

std::string DeviceSource::Describe() const {
    return "camera device " + impl_->path;
}

// ---------------------------------------------------------------------------------------------------
// VideoFileSource

struct VideoFileSource::Impl {
    std::filesystem::path path;
    bool loop = false;
    cv::VideoCapture capture;
    // Taken from the first decoded frame and fixed from then on.
    FrameSize size;
    double fps = 30.0;
    // As the backend reports it, not counted by decoding; empty when it gives no positive number.
    std::optional<std::int64_t> count;
    std::int64_t next = 0;
    bool open = false;
};

VideoFileSource::VideoFileSource(std::filesystem::path path, bool loop) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(path);
    impl_->loop = loop;
}

VideoFileSource::~VideoFileSource() = default;

bool VideoFileSource::Open(std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "cannot open video " + impl_->path.string() + ": " + why;
        error_ = error;
        return false;
    };
    if (impl_->open) return true;
    std::error_code ec;
    // With an error code the check does not throw, so a path that cannot be examined is reported
    // as a missing file.
    if (!std::filesystem::is_regular_file(impl_->path, ec)) return fail("no such file");
    try {
        if (!impl_->capture.open(impl_->path.string(), cv::CAP_FFMPEG))
            return fail("not a video this build can decode");
        cv::Mat first;
        // Some containers report sizes they do not deliver: trust the first decoded frame.
        if (!impl_->capture.read(first) || first.empty()) return fail("it holds no decodable frame");
        impl_->size = {first.cols, first.rows};
        // The probe above consumed the first frame; without the rewind NextFrame() would begin
        // with the second.
        impl_->capture.set(cv::CAP_PROP_POS_FRAMES, 0);
        const double fps = impl_->capture.get(cv::CAP_PROP_FPS);
        if (std::isfinite(fps) && fps > 0.0) impl_->fps = fps;
        const double frames = impl_->capture.get(cv::CAP_PROP_FRAME_COUNT);
        if (std::isfinite(frames) && frames > 0.0) impl_->count = static_cast<std::int64_t>(frames);
    } catch (const cv::Exception& e) {
        return fail(e.what());
    }
    impl_->open = true;
    error_.clear();
    return true;
}

bool VideoFileSource::IsOpen() const {
    return impl_->open;
}

std::optional<CameraFrame> VideoFileSource::NextFrame() {
    if (!impl_->open) return std::nullopt;
    cv::Mat frame;
    try {
        bool got = impl_->capture.read(frame) && !frame.empty();
        // Rewinds at most once per call, and only after a frame has been delivered, so a file that
        // yields nothing even from its start ends the stream instead of looping here forever.
        if (!got && impl_->loop && impl_->next > 0) {
            impl_->capture.set(cv::CAP_PROP_POS_FRAMES, 0);
            got = impl_->capture.read(frame) && !frame.empty();
        }
        if (!got) return std::nullopt;  // the end of the file
    } catch (const cv::Exception& e) {
        error_ = "video " + impl_->path.string() + " failed: " + e.what();
        return std::nullopt;
    }
    // Size() promises one size for the whole file, so a differing frame is refused and not
    // counted. A device source adopts the new size instead.
    if (frame.cols != impl_->size.width || frame.rows != impl_->size.height) {
        error_ = "video " + impl_->path.string() + " changed its frame size";
        return std::nullopt;
    }
    CameraFrame out;
    out.image = ToRgb(frame);
    // The index is not reset by a rewind, so indices and times keep rising across loops: with 100
    // frames at 25 fps, the second pass starts at index 100 and 4.0 s.
    out.index = impl_->next++;
    out.timestampSeconds = static_cast<double>(out.index) / impl_->fps;
    return out;
}

FrameSize VideoFileSource::Size() const {
    return impl_->size;
}
double VideoFileSource::FrameRate() const {
    return impl_->fps;
}
std::optional<std::int64_t> VideoFileSource::FrameCount() const {
    // A looping source has no last frame, so it reports no count even when the file's own is
    // known.
    if (impl_->loop) return std::nullopt;
    return impl_->count;
}
std::string VideoFileSource::Describe() const {
    return "video file " + impl_->path.string();
}

}  // namespace ar
