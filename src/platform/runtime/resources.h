// Object templates and the resources that load them by name, at once or asynchronously with progress.
#pragma once

#include "platform/runtime/main_thread_queue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbisto::rt {

class GameObject;
class Scene;

// A named factory that builds an object tree under a fresh root. `build` sets the root's local placement,
// adds children and components and wires their references; Awake runs after the whole tree is built and
// placed under its parent. `prepare`, if set, loads what the template needs (files, meshes) once, off the
// main thread for asynchronous loads, reporting progress in 0..1; it returns false on failure.
struct Template {
    std::string name;
    std::function<void(GameObject& root)> build;
    std::function<bool(const std::function<void(float)>& progress)> prepare;
};
using TemplatePtr = std::shared_ptr<const Template>;

// An asynchronous load; polled from routines. `asset` is null when the load failed or the name is unknown.
class ResourceRequest {
public:
    bool isDone() const { return done_; }
    float progress() const { return progress_.load(); }
    const TemplatePtr& asset() const { return asset_; }
    const std::string& error() const { return error_; }

private:
    friend class Resources;
    bool done_ = false;  // main thread only
    std::atomic<float> progress_{0.0f};
    TemplatePtr asset_;
    std::string error_;
};

// The application's resources. Main thread only, except the workers it runs for asynchronous loads, which
// it joins when destroyed.
class Resources {
public:
    explicit Resources(MainThreadQueuePtr mainThread);
    ~Resources();
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    void Register(Template t);
    bool Has(const std::string& name) const;
    // Loads at once; null (and a logged error) when unknown or its preparation fails.
    TemplatePtr Load(const std::string& name);
    // Starts an asynchronous load; done is seen in a later frame, after the main-thread queue drain.
    std::shared_ptr<ResourceRequest> LoadAsync(const std::string& name);

private:
    struct Entry {
        TemplatePtr tmpl;
        std::shared_ptr<std::once_flag> prepareOnce = std::make_shared<std::once_flag>();
        std::shared_ptr<std::atomic<int>> prepared =
            std::make_shared<std::atomic<int>>(0);  // 0 unknown, 1 ok, -1 failed
    };
    static bool Prepare(const Entry& entry, const std::function<void(float)>& progress);

    MainThreadQueuePtr mainThread_;
    std::map<std::string, Entry> templates_;
    std::vector<std::jthread> workers_;
};

}  // namespace orbisto::rt
