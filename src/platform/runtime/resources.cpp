// Template registry with synchronous and asynchronous loads.
#include "platform/runtime/resources.h"

#include "platform/runtime/log.h"

namespace orbisto::rt {

Resources::Resources(MainThreadQueuePtr mainThread) : mainThread_(std::move(mainThread)) {}

// The workers do not look at their stop token, so destruction waits for any preparation still
// running.
Resources::~Resources() = default;  // jthreads join here

void Resources::Register(Template t) {
    // Copied before `t` is moved from. Registering a name again installs a new entry with its own
    // once-flag, while loads already started keep the old one.
    std::string name = t.name;
    Entry entry;
    entry.tmpl = std::make_shared<const Template>(std::move(t));
    templates_[name] = std::move(entry);
}

bool Resources::Has(const std::string& name) const {
    return templates_.contains(name);
}

bool Resources::Prepare(const Entry& entry, const std::function<void(float)>& progress) {
    if (!entry.tmpl->prepare) {
        progress(1.0f);
        return true;
    }
    // A second caller for the same entry blocks here until the first has finished, then both read
    // the same result. A returned failure is remembered too and is not tried again.
    std::call_once(*entry.prepareOnce, [&] { entry.prepared->store(entry.tmpl->prepare(progress) ? 1 : -1); });
    progress(1.0f);
    return entry.prepared->load() == 1;
}

TemplatePtr Resources::Load(const std::string& name) {
    auto it = templates_.find(name);
    if (it == templates_.end()) {
        Log::Error("Resources: no template named \"" + name + "\"");
        return nullptr;
    }
    if (!Prepare(it->second, [](float) {})) {
        Log::Error("Resources: template \"" + name + "\" failed to load");
        return nullptr;
    }
    return it->second.tmpl;
}

std::shared_ptr<ResourceRequest> Resources::LoadAsync(const std::string& name) {
    auto request = std::make_shared<ResourceRequest>();
    auto it = templates_.find(name);
    if (it == templates_.end()) {
        request->error_ = "no template named \"" + name + "\"";
        // Completion goes through the queue even here, so callers see an unknown name finish the
        // same way as a real load.
        mainThread_->Post([request] {
            request->progress_ = 1.0f;
            request->done_ = true;
        });
        return request;
    }
    // The copy shares the once-flag and result with the stored entry, so the worker never touches
    // the map, which belongs to the main thread.
    Entry entry = it->second;
    workers_.emplace_back([request, entry, queue = mainThread_](std::stop_token) {
        const bool ok = Prepare(entry, [&](float p) { request->progress_ = p; });
        // Only the progress is atomic; asset, error and done are plain fields and are therefore
        // written on the main thread, with done last.
        queue->Post([request, entry, ok] {
            if (ok) {
                request->asset_ = entry.tmpl;
            } else {
                request->error_ = "template \"" + entry.tmpl->name + "\" failed to load";
            }
            request->done_ = true;
        });
    });
    return request;
}

}  // namespace orbisto::rt
