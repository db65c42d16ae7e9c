// The libcamera camera source: one viewfinder stream, its buffers mapped once, requests queued round.
#include "platform/ar/libcamera_source.h"

#include "platform/ar/captured_frame.h"

#include <utility>

#if ORBISTO_HAVE_LIBCAMERA
#include <libcamera/libcamera.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#endif

namespace ar {

int ClockwiseTurnFromSensorRotation(int counterClockwiseDegrees) {
    // In C++ % keeps the sign of its left side, so -90 % 360 is -90; adding 360 and reducing again
    // gives 270. Other angles than quarter turns count as no rotation.
    const int normalised = ((counterClockwiseDegrees % 360) + 360) % 360;
    if (normalised % 90 != 0) return 0;
    // 90 counter-clockwise becomes 270 clockwise, and 270 becomes 90. The last % turns the 360
    // that comes from an angle of 0 back into 0.
    return (360 - normalised) % 360;
}

#if ORBISTO_HAVE_LIBCAMERA
namespace {

namespace lc = libcamera;

// One camera manager per process, shared by every source and by listing.
std::shared_ptr<lc::CameraManager> SharedManager(std::string* error) {
    static std::mutex mutex;
    // Weak, so the manager goes away with its last user and a later call starts a fresh one. The
    // lock is held through start(), which keeps two threads from creating two managers at once.
    static std::weak_ptr<lc::CameraManager> shared;
    const std::lock_guard<std::mutex> lock(mutex);
    if (auto manager = shared.lock()) return manager;
    // libcamera reports every pipeline it probes, on stderr, from its first use on: only its errors
    // unless LIBCAMERA_LOG_LEVELS asks for more. Set once, before libcamera reads it.
    static const bool quiet = ::setenv("LIBCAMERA_LOG_LEVELS", "*:ERROR", /*overwrite=*/0) == 0;
    (void)quiet;
    auto manager = std::make_shared<lc::CameraManager>();
    // start() returns a negative errno value, hence the sign change for strerror.
    if (const int status = manager->start(); status < 0) {
        if (error) *error = std::string("libcamera does not start: ") + std::strerror(-status);
        return nullptr;
    }
    // Remembered only after a successful start, so a failed one is tried again at the next call.
    shared = manager;
    return manager;
}

// A buffer's memory mapped for reading; unmapped with it.
class Mapping {
public:
    Mapping(int fd, std::size_t length) : length_(length) {
        // Mapped from offset 0 because mmap takes only page-aligned offsets; Bytes() applies the
        // plane's own offset. Failure is reported as MAP_FAILED, not null, so address_ then stays
        // null and the destructor has nothing to unmap.
        void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (address != MAP_FAILED) address_ = static_cast<std::uint8_t*>(address);
    }
    // A copy would unmap the same range a second time.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (address_ != nullptr) ::munmap(address_, length_);
    }
    bool Valid() const { return address_ != nullptr; }
    // The view is cut at the end of the mapping: offset 900 and length 300 in 1000 mapped bytes
    // give 100 bytes. An offset past the end gives an empty view. The view must not outlive the
    // mapping.
    std::span<const std::uint8_t> Bytes(std::size_t offset, std::size_t length) const {
        if (address_ == nullptr || offset > length_) return {};
        return {address_ + offset, std::min(length, length_ - offset)};
    }

private:
    std::uint8_t* address_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace

struct LibcameraSource::Impl {
    std::string wantedId;
    FrameSize requested;
    // Destroyed in reverse: the manager outlives the camera, the camera its buffers and requests.
    std::shared_ptr<lc::CameraManager> manager;
    std::shared_ptr<lc::Camera> camera;
    // This flag and started record how far Open came, so the destructor releases or stops only
    // what was really acquired or started.
    bool acquired = false;
    bool started = false;
    std::unique_ptr<lc::CameraConfiguration> config;
    lc::Stream* stream = nullptr;
    std::unique_ptr<lc::FrameBufferAllocator> allocator;
    std::map<int, std::unique_ptr<Mapping>> mappings;  // by the buffer's file descriptor
    std::vector<std::unique_ptr<lc::Request>> requests;
    CapturedFormat format = CapturedFormat::Nv12;
    FrameSize size;
    int stride = 0;
    int mounting = 0;
    bool canFocus = false;
    bool focusWanted = false;
    // Index of the next delivered frame; while it is 0, NextFrame has not yet fixed
    // firstTimestamp.
    std::int64_t next = 0;
    std::uint64_t firstTimestamp = 0;

    // Guards completed alone, the one member that libcamera's thread shares with NextFrame.
    std::mutex mutex;
    std::condition_variable completedChanged;
    std::deque<lc::Request*> completed;

    // On libcamera's thread.
    void OnCompleted(lc::Request* request) {
        // Stopping the camera completes its outstanding requests as cancelled; they carry no
        // picture and must not be queued for NextFrame.
        if (request->status() == lc::Request::RequestCancelled) return;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            completed.push_back(request);
        }
        completedChanged.notify_one();
    }

    // The order matters: stopping comes first so that capture no longer writes to the buffers, and
    // disconnecting keeps callbacks from reaching a dying Impl. Requests refer to the buffers, so
    // they go before the allocator frees them, and the camera is released last.
    ~Impl() {
        if (started) camera->stop();
        if (camera) camera->requestCompleted.disconnect(this);
        requests.clear();
        mappings.clear();
        if (allocator && stream) allocator->free(stream);
        allocator.reset();
        if (acquired) camera->release();
    }

    std::string Name() const { return "libcamera camera " + (camera ? camera->id() : wantedId); }

    // The planes of a completed buffer as the conversion reads them.
    std::vector<CapturedPlane> Planes(const lc::FrameBuffer& buffer) const {
        std::vector<CapturedPlane> planes;
        const auto& layout = buffer.planes();
        const auto& used = buffer.metadata().planes();
        for (std::size_t i = 0; i < layout.size(); ++i) {
            const auto found = mappings.find(layout[i].fd.get());
            // An unmapped plane voids the whole frame; the empty list is passed on to the
            // conversion.
            if (found == mappings.end()) return {};
            std::size_t length = layout[i].length;
            // bytesused is what was written to this plane, which for compressed pictures varies
            // from frame to frame. When it is missing or 0, the plane's full length stands.
            if (i < used.size() && used[i].bytesused > 0) length = std::min<std::size_t>(length, used[i].bytesused);
            planes.push_back({found->second->Bytes(layout[i].offset, length), stride});
        }
        // Some pipelines hand NV12 over as one plane: its chroma follows the luma rows.
        if (format == CapturedFormat::Nv12 && planes.size() == 1) {
            // With a stride of 640 and 480 rows, luma takes 307200 bytes and the chroma view
            // starts at byte 307200. The stride counts rather than the width, since rows may be
            // padded.
            const std::size_t lumaBytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(size.height);
            const std::span<const std::uint8_t> all = planes[0].bytes;
            if (all.size() >= lumaBytes) planes.push_back({all.subspan(lumaBytes), stride});
        }
        return planes;
    }
};

LibcameraSource::LibcameraSource(std::string cameraId, FrameSize requested) : impl_(std::make_unique<Impl>()) {
    impl_->wantedId = std::move(cameraId);
    impl_->requested = requested;
}

LibcameraSource::~LibcameraSource() = default;

bool LibcameraSource::Available() {
    return true;
}

std::vector<std::string> LibcameraSource::ListCameras(std::string* error) {
    std::vector<std::string> ids;
    const std::shared_ptr<lc::CameraManager> manager = SharedManager(error);
    if (!manager) return ids;
    for (const auto& camera : manager->cameras()) ids.push_back(camera->id());
    if (ids.empty() && error) *error = "libcamera lists no camera";
    return ids;
}

bool LibcameraSource::Open(std::string& error) {
    Impl& d = *impl_;
    // Leaves the message both with the caller and in error_. Nothing is undone here; that is left
    // to Impl's destructor.
    auto fail = [&](const std::string& why) {
        error = "cannot open " + d.Name() + ": " + why;
        error_ = error;
        return false;
    };
    if (d.started) return true;
    // A camera without started means an earlier attempt stopped partway, with its configuration or
    // buffers still in place. Failures before a camera is picked, such as an unknown id, leave it
    // null, so the same source may try again.
    if (d.camera) return fail("an earlier attempt failed; make a new source");
    std::string why;
    d.manager = SharedManager(&why);
    if (!d.manager) return fail(why);
    const auto cameras = d.manager->cameras();
    if (cameras.empty()) {
        error = "libcamera lists no camera";
        error_ = error;
        return false;
    }
    d.camera = d.wantedId.empty() ? cameras.front() : d.manager->get(d.wantedId);
    if (!d.camera) return fail("libcamera lists no camera of that id");
    if (d.camera->acquire() < 0) return fail("it is in use by another program");
    d.acquired = true;

    d.config = d.camera->generateConfiguration({lc::StreamRole::Viewfinder});
    if (!d.config || d.config->empty()) return fail("it offers no viewfinder stream");
    // A reference into the configuration: validate() and configure() change it in place, and the
    // lines below read the settled values through it.
    lc::StreamConfiguration& stream = d.config->at(0);
    // Cheapest to turn into RGB first; JPEG decoding last.
    constexpr CapturedFormat kPreferred[] = {CapturedFormat::Bgr888,   CapturedFormat::Rgb888, CapturedFormat::Xbgr8888,
                                             CapturedFormat::Xrgb8888, CapturedFormat::Nv12,   CapturedFormat::Yuyv,
                                             CapturedFormat::Mjpeg};
    const std::vector<lc::PixelFormat> offered = stream.formats().pixelformats();
    // The outer loop runs over the preferences, so the camera's own order does not matter: one
    // offering Mjpeg and Yuyv gets Yuyv. Without a match the default format stays and is judged
    // after validation.
    for (CapturedFormat wanted : kPreferred) {
        const auto match = std::find_if(offered.begin(), offered.end(), [&](const lc::PixelFormat& f) {
            return CapturedFormatFromCode(f.fourcc()) == wanted && f.modifier() == 0;
        });
        if (match != offered.end()) {
            stream.pixelFormat = *match;
            break;
        }
    }
    // Unless both sides are positive, the size libcamera proposed for the viewfinder stays.
    if (d.requested.width > 0 && d.requested.height > 0)
        stream.size = lc::Size(static_cast<unsigned>(d.requested.width), static_cast<unsigned>(d.requested.height));
    // validate() may also adjust the request to what the camera can do, which is accepted here.
    // Format and size are therefore read again afterwards, and the delivered size can differ from
    // the requested one.
    if (d.config->validate() == lc::CameraConfiguration::Invalid) return fail("it accepts no stream configuration");
    const std::optional<CapturedFormat> format =
        stream.pixelFormat.modifier() == 0 ? CapturedFormatFromCode(stream.pixelFormat.fourcc()) : std::nullopt;
    if (!format) return fail("it delivers " + stream.pixelFormat.toString() + ", a format this app does not read");
    if (d.camera->configure(d.config.get()) < 0) return fail("it refuses its own stream configuration");
    d.format = *format;
    d.size = {static_cast<int>(stream.size.width), static_cast<int>(stream.size.height)};
    d.stride = static_cast<int>(stream.stride);
    d.stream = stream.stream();

    d.allocator = std::make_unique<lc::FrameBufferAllocator>(d.camera);
    if (d.allocator->allocate(d.stream) <= 0) return fail("no frame buffers could be allocated");
    for (const std::unique_ptr<lc::FrameBuffer>& buffer : d.allocator->buffers(d.stream)) {
        // Planes often share one buffer at different offsets: map each file once, all of it.
        std::map<int, std::size_t> extents;
        for (const lc::FrameBuffer::Plane& plane : buffer->planes()) {
            // A new entry starts at 0 and grows to the furthest plane end: planes of 307200 bytes
            // at offset 0 and 153600 at offset 307200 need one mapping of 460800.
            std::size_t& extent = extents[plane.fd.get()];
            extent = std::max<std::size_t>(extent, std::size_t{plane.offset} + plane.length);
        }
        for (const auto& [fd, extent] : extents) {
            auto mapping = std::make_unique<Mapping>(fd, extent);
            if (!mapping->Valid()) return fail(std::string("a frame buffer does not map: ") + std::strerror(errno));
            d.mappings[fd] = std::move(mapping);
        }
        std::unique_ptr<lc::Request> request = d.camera->createRequest();
        // Each request stays tied to one buffer for good; NextFrame reuses the pair together.
        if (!request || request->addBuffer(d.stream, buffer.get()) < 0) return fail("no capture request could be made");
        d.requests.push_back(std::move(request));
    }

    const auto rotation = d.camera->properties().get(lc::properties::Rotation);
    d.mounting = rotation ? ClockwiseTurnFromSensorRotation(*rotation) : 0;
    d.canFocus = d.camera->controls().count(&lc::controls::AfTrigger) > 0;

    // Connected before the start so that no completion is missed.
    d.camera->requestCompleted.connect(&d, &Impl::OnCompleted);
    if (d.camera->start() < 0) return fail("it does not start capturing");
    // Set before queueing, so that the destructor stops the camera even if a request is refused
    // below. Requests can be queued only while the camera runs.
    d.started = true;
    for (const std::unique_ptr<lc::Request>& request : d.requests) {
        if (d.camera->queueRequest(request.get()) < 0) return fail("it takes no capture request");
    }
    error_.clear();
    return true;
}

bool LibcameraSource::IsOpen() const {
    return impl_->started;
}

// Blocks for up to kFrameTimeout. An empty result means not started, a timeout, a broken buffer or
// a failed conversion; all but the first leave the reason in error_.
std::optional<CameraFrame> LibcameraSource::NextFrame() {
    Impl& d = *impl_;
    if (!d.started) return std::nullopt;
    lc::Request* request = nullptr;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        // The predicate returns at once if a request is already waiting and ignores spurious
        // wakeups. The lock ends with this block, so the slow conversion does not hold up
        // libcamera's thread.
        if (!d.completedChanged.wait_for(lock, kFrameTimeout, [&] { return !d.completed.empty(); })) {
            error_ = d.Name() + " delivered no frame within " + std::to_string(kFrameTimeout.count()) + " s";
            return std::nullopt;
        }
        request = d.completed.front();
        d.completed.pop_front();
    }
    const lc::FrameBuffer* buffer = request->findBuffer(d.stream);
    std::optional<CameraFrame> out;
    if (buffer == nullptr || buffer->metadata().status != lc::FrameMetadata::FrameSuccess) {
        error_ = d.Name() + " delivered a broken frame";
    } else {
        const std::vector<CapturedPlane> planes = d.Planes(*buffer);
        std::string why;
        std::optional<Image> image = ConvertCapturedFrame(d.format, d.size, planes, &why);
        if (!image) {
            error_ = d.Name() + ": " + why;
        } else {
            const std::uint64_t stamp = buffer->metadata().timestamp;
            if (d.next == 0) d.firstTimestamp = stamp;
            out.emplace();
            out->image = std::move(*image);
            // Advances only for converted frames, so indices have no gaps even when broken frames
            // are skipped.
            out->index = d.next++;
            // Nanoseconds since the first delivered frame, turned into seconds: stamps 5000000000
            // and 5033000000 give 0 and 0.033. Subtracting as integers first keeps the precision
            // that large stamps would lose as doubles.
            out->timestampSeconds = static_cast<double>(stamp - d.firstTimestamp) * 1e-9;
        }
    }
    // The buffer goes back to the camera whatever became of this frame.
    request->reuse(lc::Request::ReuseBuffers);
    // Must follow reuse(), which clears the request's controls. The exchange resets the flag, so
    // one wish sends one trigger.
    if (std::exchange(d.focusWanted, false)) request->controls().set(lc::controls::AfTrigger, lc::controls::AfTriggerStart);
    // A refusal does not withhold the frame already converted; testing out keeps an earlier
    // message about this frame from being overwritten.
    if (d.camera->queueRequest(request) < 0 && out) error_ = d.Name() + " takes no further capture request";
    return out;
}

FrameSize LibcameraSource::Size() const {
    return impl_->size;
}

// A fixed nominal figure, neither measured nor asked of the camera.
double LibcameraSource::FrameRate() const {
    return 30.0;
}

// True means the wish is noted, not that the lens has focused. It goes out during a later
// NextFrame call, and several wishes before that merge into one trigger.
bool LibcameraSource::RequestFocusOnce() {
    if (!impl_->started || !impl_->canFocus) return false;
    impl_->focusWanted = true;  // sent with the next request the camera gets back
    return true;
}

int LibcameraSource::MountingRotation() const {
    return impl_->mounting;
}

std::string LibcameraSource::Describe() const {
    // Format and size hold only defaults until Open has settled them, so they are left out before
    // the start.
    if (!impl_->started) return impl_->Name();
    return impl_->Name() + " (" + std::string(CapturedFormatName(impl_->format)) + " " +
           std::to_string(impl_->size.width) + "x" + std::to_string(impl_->size.height) + ")";
}

#else  // a build without libcamera

// Keeps the id only so that Describe can name the camera that was asked for.
struct LibcameraSource::Impl {
    std::string wantedId;
};

LibcameraSource::LibcameraSource(std::string cameraId, FrameSize) : impl_(std::make_unique<Impl>()) {
    impl_->wantedId = std::move(cameraId);
}
LibcameraSource::~LibcameraSource() = default;
bool LibcameraSource::Available() {
    return false;
}
std::vector<std::string> LibcameraSource::ListCameras(std::string* error) {
    if (error) *error = "this build has no libcamera support";
    return {};
}
bool LibcameraSource::Open(std::string& error) {
    error = "this build has no libcamera support";
    error_ = error;
    return false;
}
bool LibcameraSource::IsOpen() const {
    return false;
}
std::optional<CameraFrame> LibcameraSource::NextFrame() {
    return std::nullopt;
}
FrameSize LibcameraSource::Size() const {
    return {};
}
double LibcameraSource::FrameRate() const {
    return 30.0;
}
bool LibcameraSource::RequestFocusOnce() {
    return false;
}
int LibcameraSource::MountingRotation() const {
    return 0;
}
std::string LibcameraSource::Describe() const {
    return "libcamera camera " + impl_->wantedId;
}

#endif

}  // namespace ar
